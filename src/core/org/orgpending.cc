/*
 * Moves a pending org on: to active once a first Owner is bound, or to abandoned once the window
 * has closed without one. SweepPending tries activation first and abandons last, and the steps run
 * in separate transactions, so an Owner may be bound between them. For that reason a failed
 * abandon is followed by a second activation and a fresh status read before its error is reported.
 */
#include "core/org/orgpending.h"

#include <fmt/format.h>

#include <boost/describe.hpp>
#include <string>

#include "base/gotext.h"
#include "base/json_impl.h"
#include "base/org_status.h"
#include "core/core.h"
#include "core/org/orgdelete_records.h"
#include "core/org/orgs.h"
#include "core/service/audit.h"
#include "store/db/abandon.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

constexpr std::string_view kSweepActor = "system:pending-sweep";

struct activateAudit {
  std::string from;
};
BOOST_DESCRIBE_STRUCT(activateAudit, (), (from))

}  // namespace

Result<bool> activateFirstOwner(Core& c, const Context& ctx, const OrgID& org,
                                std::string_view actor) {
  std::string id(org);
  bool activated = false;
  // The lock comes before the update. Of two racing callers the second waits, then finds no
  // pending row: n is 0, it writes no audit line and answers false.
  Status st = c.DB->InOrg(ctx, id, [&](store::Tx& tx) -> Status {
    KORVEL_TRY(db::LockOwnerBind(ctx, tx, org));
    int64_t n = KORVEL_TRY(db::ActivatePendingOrg(ctx, tx, id));
    activated = n == 1;
    if (activated) Audit(ctx, tx, actor, "org.activate", id, activateAudit{.from = "pending"});
    return Ok();
  });
  // The Owner's binding isn't part of this transaction, so a failure here leaves it in place, and
  // the message says so.
  if (!st)
    return Fail(Error::Prefix(
        "the first Owner is bound, but the org is still pending (the pending sweep sets it active)",
        st.error()));
  return activated;
}

Answered<std::string> SweepPending(Core& c, const Context& ctx, const OrgID& org) {
  Answered<std::string> out;
  // Moves out away, so a caller must return its result at once.
  auto failed = [&](Error err) {
    out.err = Fail(std::move(err));
    return std::move(out);
  };
  auto status = OrgStatusOf(c, ctx, org);
  if (!status) return failed(status.error());
  if (*status != OrgStatus::kPending) return out;
  auto activated = activateFirstOwner(c, ctx, org, kSweepActor);
  if (!activated) return failed(activated.error());
  if (*activated) {
    out.answer = "activated";
    return out;
  }
  // The abandon asks for the org's handle as confirmation, which is read here.
  auto view = ShowOrg(c, ctx, org);
  if (!view) return failed(view.error());
  OwnerWindow window;
  Status read = c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    window = KORVEL_TRY(firstOwnerWindow(c, ctx, tx, org));
    return Ok();
  });
  if (!read) return failed(read.error());
  if (window.open) return out;

  Answered<OrgAbandon> abandoned = AbandonOrg(
      c, ctx,
      AbandonOrgReq{.Org = org,
                    .Confirm = view->handle,
                    .Reason = fmt::format("no first Owner was bound within {} of the org's "
                                          "creation (decision 214)",
                                          FormatDuration(kFirstOwnerWindow)),
                    .Ticket = "pending-sweep",
                    .Actor = std::string(kSweepActor)});
  // Committed: the org is gone even when a step after the commit failed.
  if (abandoned.answer.state == AbandonState::kAbandoned) {
    out.answer = "abandoned";
    out.err = std::move(abandoned.err);
    return out;
  }
  // A Status is true on success, so this is an abandon that succeeded without reaching the
  // abandoned state.
  if (abandoned.err) return out;  // a dry run

  // An Owner may have been bound meanwhile.
  if (auto again = activateFirstOwner(c, ctx, org, kSweepActor); again && *again) {
    out.answer = "activated";
    return out;
  }
  // Another caller may have activated the org, in which case the try above answered false although
  // the org is active.
  if (auto now = OrgStatusOf(c, ctx, org); now && *now == OrgStatus::kActive) {
    out.answer = "activated";
    return out;
  }
  out.err = std::move(abandoned.err);
  return out;
}

}  // namespace korvel::core
