/*
 * Runs an org's deletion start as one store transaction followed by a fixed series of outside
 * steps. startOrgDeletionInStore makes the record, and every later step writes its outcome into
 * that same record. A failed instance audit line ends the series early, while a failed sweep,
 * revocation or key request becomes a text and the next step still runs. The steps share the
 * registered flag from the transaction, which decides whether grants are revoked and whether
 * registry statements join the Owner's approval.
 */
#include "core/orgops/org_delete.h"

#include <fmt/format.h>

#include <boost/describe.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/ids.h"
#include "base/json_impl.h"
#include "base/timefmt.h"
#include "core/access/tech_sweep.h"
#include "core/core.h"
#include "core/org/homenotice.h"
#include "core/org/orgdelete_records.h"
#include "core/org/orgretire.h"
#include "core/ports/home_federation.h"
#include "core/ports/integrations.h"
#include "signer/retire/retire_records.h"
#include "store/store.h"

namespace korvel::core {

namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

struct startInstanceDetail {
  std::string deletion;
  std::string handle;
  std::string class_;
  std::string ticket;
  Time purge_after{};
};
BOOST_DESCRIBE_STRUCT(startInstanceDetail, (), (deletion, handle, class_, ticket, purge_after))

// What becomes of the org's keys at the start, as the answer's Keys text
// (and, for an Owner's deletion, the approval to file).
void retireKeysAtStart(Core& c, const Context& ctx, const DeleteOrgReq& req, bool registered,
                       OrgDeletion& rec) {
  const OrgID& org = req.Org;
  // An Owner's deletion asks the signer for nothing here. It files an approval and leaves the
  // commands still to be run in rec.next.
  if (req.Class == "owner") {
    std::vector<Bytes> statements;
    // For an unregistered org the list stays empty, so the approval covers the retire body and no
    // registry statements.
    if (registered) {
      auto built = caRetireStatements(c, ctx, org);
      if (!built) {
        rec.keys =
            "the Owner's approval couldn't be requested: building the registry's ca-retire "
            "statements: " +
            built.error().text();
        // Returning here files no approval at all, rather than one that lacks the registry's
        // statements.
        return;
      }
      statements = std::move(*built);
    }
    auto filed = requestRetireApproval(c, ctx, rec, "retire", req.Actor, statements);
    if (!filed) {
      rec.keys =
          "the Owner's approval to retire the keys couldn't be requested: " + filed.error().text();
      return;
    }
    rec.approval = std::move(filed->approval);
    rec.next = {filed->next.begin(), filed->next.end()};
    rec.keys =
        "waiting for an Owner's approval: then the signer refuses the keys and destroys them 14 "
        "days later";
    return;
  }
  // Classes other than "owner" go to the signer at once, but only with an operator request.
  // Without one the start still succeeds and the keys stay as they are.
  if (req.OperatorRequest.empty()) {
    rec.keys =
        "not retired: no operator request was given, so the signer can't take the request "
        "(decision 379(2))";
    return;
  }
  auto resp = requestRetire(c, ctx, req.Actor, org,
                            signer::OrgRetireBodyOf(req.Org, "retire", rec.id, req.Class),
                            std::nullopt, req.OperatorRequest);
  if (!resp) {
    rec.keys = "not retired: " + resp.error().text();
    return;
  }
  rec.keys = "requested: the signer destroys them after " + FormatRFC3339(resp->destroy_after);
}

}  // namespace

Answered<OrgDeletion> StartOrgDeletion(Core& c, const Context& ctx, const DeleteOrgReq& req) {
  Result<StartedDeletion> started = startOrgDeletionInStore(c, ctx, req);
  if (!started) return {.err = Fail(started.error())};
  Answered<OrgDeletion> out{.answer = std::move(started->rec)};
  OrgDeletion& rec = out.answer;
  const bool registered = started->registered;
  // A dry run leaves with the plan and a successful err, before any step that would write, revoke
  // or notify.
  if (store::IsDryRun(ctx)) return out;

  // Committed: from here on nothing undoes the start.
  out.err = instanceAudit(c, ctx, req.Actor, "org.delete.start", req.Org,
                          startInstanceDetail{.deletion = rec.id,
                                              .handle = rec.handle,
                                              .class_ = rec.class_,
                                              .ticket = rec.ticket,
                                              .purge_after = rec.purge_after});
  // The record goes back beside the error with keys, grants and tech_certs still empty, which
  // tells the caller that the later steps didn't run.
  if (!out.err) return out;
  homeChanged(c, ctx, req.Org, std::nullopt, std::nullopt, true);
  if (homeSource(c, ctx) != "signed") {
    Status swept = sweepHomeTech(c, ctx, req.Org, req.Actor);
    if (!swept) rec.tech_certs = "not all swept: " + swept.error().text();
  }
  if (registered) {
    auto revoked = c.Home->RevokeGrants(ctx, req.Org);
    // Success gives a text like "3 revoked; 1 revokes not yet acknowledged by the peer (re-sent
    // daily)". An unregistered org skips this block and keeps an empty grants text.
    if (revoked) {
      rec.grants =
          fmt::format("{} revoked; {} revokes not yet acknowledged by the peer (re-sent daily)",
                      revoked->revoked, revoked->unacked);
    } else if (!Is(revoked.error(), kErrNotBuilt)) {  // without federation: left alone
      // A revocation that revoked some before failing says how many in the
      // error's RevokedGrants payload.
      const RevokedGrants* part = As<RevokedGrants>(revoked.error());
      // Without the payload the count reads 0, so a peer that failed at once gives "0 revoked; the
      // rest are revoked by the daily grant-refresh (...)".
      rec.grants = fmt::format("{} revoked; the rest are revoked by the daily grant-refresh ({})",
                               part ? part->revoked : 0, revoked.error().text());
    }
  }
  retireKeysAtStart(c, ctx, req, registered, rec);
  c.Integrations->Notify(
      ctx, req.Org, "org-delete",
      fmt::format("{} started deleting {} ({}): it is switched off now and purged after {} "
                  "unless cancelled",
                  req.Actor, rec.handle, rec.class_, FormatRFC3339(rec.purge_after)));
  return out;
}

}  // namespace korvel::core
