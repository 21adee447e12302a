/*
 * Releases a deleted org's handle either when the job finds it due or when an actor asks. Both
 * entry points pass a transaction body to the shared helper, and the body reports a release by
 * filling in the handle. The helper then writes the instance audit line in a separate step. Within
 * a body the org row is locked before the handle name; keeping that order in both stops them from
 * deadlocking against each other.
 */
#include "core/org/handlerelease.h"

#include <fmt/format.h>

#include <boost/describe.hpp>
#include <optional>
#include <string>

#include "base/gotext.h"
#include "base/json_impl.h"
#include "base/org_status.h"
#include "base/timefmt.h"
#include "core/core.h"
#include "core/org/handles.h"
#include "core/org/orgdelete_records.h"
#include "core/service/errors.h"
#include "store/db/abandon.h"
#include "store/db/org_lifecycle.h"
#include "store/db/orgs.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

constexpr std::string_view kJobActor = "system:handle-release";

// The field names become the keys of the stored audit detail, so renaming one changes what readers
// of the audit find.
struct dueReleaseAudit {
  std::string handle;
  std::string hold;
};
BOOST_DESCRIBE_STRUCT(dueReleaseAudit, (), (handle, hold))

struct releaseAudit {
  std::string handle;
};
BOOST_DESCRIBE_STRUCT(releaseAudit, (), (handle))

// Runs the release's transaction (which sets *handle when it released),
// then, unless it failed or was a dry run, the instance line made of the
// handle; that line's failure comes beside the release.
template <class F, class D>
Answered<bool> release(Core& c, const Context& ctx, std::string_view org, std::string_view actor,
                       F body, D detail) {
  Answered<bool> out;
  std::string handle;
  out.err = c.DB->InOrg(ctx, org, [&](store::Tx& tx) { return body(tx, &handle); });
  // An empty handle means the body ended well without releasing anything. A handle set by a
  // transaction that then failed doesn't count either.
  out.answer = out.err && !handle.empty();
  // Only err is replaced here, so answer stays true when the instance line fails: callers have to
  // look at both. A dry run also answers true, but writes no instance line.
  if (out.answer && !store::IsDryRun(ctx))
    out.err = instanceAudit(c, ctx, actor, "org.handle.release", org, detail(handle));
  return out;
}

}  // namespace

Answered<bool> ReleaseDueHandle(Core& c, const Context& ctx, const OrgID& org) {
  auto status = OrgStatusOf(c, ctx, org);
  if (!status) return {.err = Fail(status.error())};
  if (*status != OrgStatus::kDeleted) return {};
  std::string id(org);
  auto body = [&](store::Tx& tx, std::string* released) -> Status {
    db::Org row = KORVEL_TRY(lockOrgRow(ctx, tx, org));
    if (row.handle_released_at) return Ok();
    // The org's own time wins over the computed one. Without it, a latest purge on 2026-03-03 plus
    // 90 days is due on 2026-06-01, and an org never purged isn't released by the job.
    std::optional<Time> due = row.handle_release_after;
    if (!due) {
      std::optional<Time> purged = KORVEL_TRY(db::GetLatestPurgedAt(ctx, tx, id));
      if (!purged) return Ok();
      due = *purged + kHandleHold;
    }
    if (Clock(c) < *due) return Ok();
    KORVEL_TRY(db::LockOrgHandleName(ctx, tx, row.handle));
    Status st = releaseInTx(c, ctx, tx, kJobActor, "", row);
    // What still holds the handle outside control may let go by the next pass.
    if (!st && Is(st.error(), kErrRefused)) return Ok();
    KORVEL_TRY(std::move(st));
    *released = row.handle;
    return Ok();
  };
  return release(c, ctx, id, kJobActor, body, [](const std::string& h) {
    return dueReleaseAudit{.handle = h, .hold = FormatDuration(kHandleHold)};
  });
}

Answered<bool> ReleaseHandle(Core& c, const Context& ctx, const OrgID& org,
                             std::string_view actor) {
  std::string id(org);
  auto body = [&](store::Tx& tx, std::string* released) -> Status {
    db::Org row = KORVEL_TRY(lockOrgRow(ctx, tx, org));
    KORVEL_TRY(db::LockOrgHandleName(ctx, tx, row.handle));
    // Tested before the status and the hold, so repeating a request after a release answers false
    // without an error.
    if (row.handle_released_at) return Ok();
    if (row.status != OrgStatus::kDeleted)
      return Fail(
          Refusef("{} is {}: only a deleted org's handle is released", row.handle, row.status));
    // An org with no time of its own passes at once, even where the job would still count 90 days
    // from the purge. The comparison is strict, so a request at exactly that time succeeds.
    if (row.handle_release_after && Clock(c) < *row.handle_release_after)
      return Fail(Refusef("{}'s handle is held until {}", row.handle,
                          FormatRFC3339(*row.handle_release_after)));
    KORVEL_TRY(releaseInTx(c, ctx, tx, actor, "", row));
    *released = row.handle;
    return Ok();
  };
  return release(c, ctx, id, actor, body,
                 [](const std::string& h) { return releaseAudit{.handle = h}; });
}

}  // namespace korvel::core
