/*
 * Removes a never-used org in one transaction, then clears what the instance keeps about it.
 * AbandonOrg reads the org, takes the IPv4 range lock if it has a range, and inside InOrg takes
 * the owner-bind and handle locks before abandonable locks the row and runs the guards. It then
 * purges the org's tables, closes or writes a deletion row, marks the org abandoned and frees or
 * holds the handle. The people step and the instance audit lines follow the commit, so a failure
 * there can't bring the org back.
 */
#include "core/org/orgabandon.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/describe.hpp>
#include <utility>

#include "base/ids.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "base/org_status.h"
#include "base/random.h"
#include "core/core.h"
#include "core/org/create.h"
#include "core/org/handles.h"
#include "core/org/orgpurge.h"
#include "core/org/orgs.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "store/db/abandon.h"
#include "store/db/org_lifecycle.h"
#include "store/db/purge.h"
#include "store/store.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(korvel::core::OrgDeletionPlan);

namespace korvel::core {

namespace db = store::db;

namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

struct abandonAudit {
  std::string deletion;
  std::string was;
  std::string reason;
  std::string ticket;
  std::string operator_request;
  OrgDeletionPlan plan;
};
BOOST_DESCRIBE_STRUCT(abandonAudit, (), (deletion, was, reason, ticket, operator_request, plan))

struct abandonInstanceAudit {
  std::string deletion;
  std::string handle;
  std::string was;
  std::string ticket;
  std::string operator_request;
  // Set just for a held handle; the audit line shows null when the handle was released at once.
  std::optional<Time> handle_release_after;
};
BOOST_DESCRIBE_STRUCT(abandonInstanceAudit, (),
                      (deletion, handle, was, ticket, operator_request, handle_release_after))

struct handleReleaseAudit {
  std::string handle;
  std::string operator_request;
};
BOOST_DESCRIBE_STRUCT(handleReleaseAudit, (), (handle, operator_request))

constexpr std::string_view kKeysFollowRetire =
    "the signer destroys them on its own clock if its retire was requested (the org-purge job "
    "asks)";
constexpr std::string_view kKeysIdle =
    "not retired: the anchor and CA sit idle under the dead org id (send org-delete before "
    "org-abandon to retire them)";

// The deletion window a used org takes instead, in days.
constexpr int kDeletionDays = 14;

}  // namespace

Result<OwnerWindow> firstOwnerWindow(Core&, const Context& ctx, store::Tx& tx, const OrgID& org) {
  db::FirstOwnerWindowRow w = KORVEL_TRY(db::GetFirstOwnerWindow(ctx, tx, org));
  return OwnerWindow{.ends = w.ends, .open = w.open};
}

Result<std::vector<std::string>> orgUses(Core&, const Context& ctx, store::Tx& tx,
                                         const db::Org& org) {
  std::vector<std::string> uses;
  // A state other than unregistered counts as a use, so a registration still pending stops the
  // abandon too.
  if (org.registry_state != RegistryState::kUnregistered)
    uses.push_back("it is " + Text(org.registry_state) + " in the registry");
  db::OrgUsesRow u = KORVEL_TRY(db::GetOrgUses(ctx, tx, org.id));
  if (u.owner_credentials > 0)
    uses.push_back(fmt::format("it has {} Owner credential(s)", u.owner_credentials));
  // The order here is the order of the refusal text, after the registry and Owner-credential
  // texts.
  const std::pair<bool, std::string_view> rest[] = {
      {u.other_roles, "a person holds a role in it (other than the failed first Owner's)"},
      {u.other_invites, "an invite other than the first Owner's was redeemed"},
      {u.admin_devices, "an admin device was approved"},
      {u.tech_devices, "a tech device was approved"},
      {u.devices, "a device is enrolled"},
      {u.archived_devices, "a device was enrolled (archived)"},
      {u.certs, "a cert was issued"},
      {u.join_codes, "a join code was redeemed"},
      {u.reservations, "it has address reservations"},
      {u.emergency_keys, "an Owner emergency key was made"},
      {u.grants, "it has grants"},
      {u.v0_rows, "it has v0 bridge rows"},
      {u.tls_bundles, "it holds TLS certs"},
  };
  for (const auto& [used, text] : rest)
    if (used) uses.emplace_back(text);
  return uses;
}

Result<db::Org> abandonable(Core& c, const Context& ctx, store::Tx& tx, const OrgID& org,
                            std::string_view confirm) {
  // Locked first, so the guards below judge a row that no other transaction can change before this
  // one ends.
  db::Org row = KORVEL_TRY(lockOrgRow(ctx, tx, org));
  // Compared with the locked row, so a handle that changed since the caller looked it up no longer
  // confirms.
  if (confirm != row.handle)
    return Fail(Refusef("--confirm must be the org's handle ({})", row.handle));
  if (row.status != OrgStatus::kActive && row.status != OrgStatus::kLeaving &&
      row.status != OrgStatus::kPending)
    return Fail(Refusef("{} is {}: only a pending, active or leaving org is abandoned", row.handle,
                        row.status));
  if (row.owner_less)
    return Fail(
        Refusef("{} is an org the operator runs with no Owner (made with no_owner_invite): it is "
                "never abandoned",
                row.handle));
  OwnerWindow window = KORVEL_TRY(firstOwnerWindow(c, ctx, tx, org));
  if (window.open)
    return Fail(Refusef("{}'s first Owner may still be bound until {}: abandon it after that",
                        row.handle, FormatRFC3339(window.ends)));
  // Comes before the use check, so an org refused here gets that reason and not the advice to use
  // org-delete.
  KORVEL_TRY(orgDeletable(c, ctx, tx, row));
  std::vector<std::string> uses = KORVEL_TRY(orgUses(c, ctx, tx, row));
  if (!uses.empty())
    return Fail(Refusef("{} was used, so it takes the {}-day deletion (org-delete): {}", row.handle,
                        kDeletionDays, fmt::join(uses, "; ")));
  return row;
}

Answered<OrgAbandon> AbandonOrg(Core& c, const Context& ctx, const AbandonOrgReq& req) {
  // The state starts as would-abandon and changes only after the commit, so an earlier failure
  // reports the org as not abandoned.
  Answered<OrgAbandon> out{.answer = {.org = req.Org.Text(), .state = AbandonState::kWouldAbandon}};
  OrgAbandon& a = out.answer;
  // Moves the whole answer out along with the error, so fields already filled, such as handle and
  // was, still reach the caller.
  auto failed = [&](Error err) {
    out.err = Fail(std::move(err));
    return std::move(out);
  };
  if (IsBlank(req.Reason) || IsBlank(req.Ticket))
    return failed(Refusef("an abandon needs --reason and --ticket"));
  // Read outside the transaction because the handle and the range decide which locks to take.
  auto view = ShowOrg(c, ctx, req.Org);
  if (!view) return failed(view.error());

  // Held until this function returns, on every path.
  std::optional<store::SessionLock> v4_lock;
  // Taken before the transaction opens, which keeps the order range, owner-bind, handle, row.
  // Another order could deadlock with code that takes the same locks this way.
  if (view->v4_prefix) {
    auto lock = lockOrgV4(c, ctx);
    if (!lock) return failed(lock.error());
    v4_lock.emplace(std::move(*lock));
  }

  std::vector<std::string> people;
  OrgDeletionPlan purged;
  std::string deletion;
  std::string_view keys;
  Status st = c.DB->InOrg(ctx, req.Org, [&](store::Tx& tx) -> Status {
    KORVEL_TRY(db::LockOwnerBind(ctx, tx, req.Org));
    KORVEL_TRY(db::LockOrgHandleName(ctx, tx, view->handle));
    db::Org org = KORVEL_TRY(abandonable(c, ctx, tx, req.Org, req.Confirm));
    // The choice to take the range lock rests on the earlier view. If that saw no range and the
    // row now has one, the lock isn't held, so the abandon stops as a conflict.
    if (org.v4_prefix.has_value() != view->v4_prefix.has_value())
      return Fail(Error::Wrap(
          kErrConflict,
          fmt::format("{}'s IPv4 range changed while it was being abandoned", org.handle)));
    a.handle = org.handle;
    a.was = Text(org.status);
    // Listed before the purge deletes the org's bindings; the people step needs the list after the
    // commit.
    people = KORVEL_TRY(db::ListBoundUsers(ctx, tx, org.id));
    // Checked even when the handle is to be held, and before the first delete.
    KORVEL_TRY(releaseBlocked(c, ctx, tx, org));
    // Computed ahead of the dry-run exit so that a dry run can show the hold's end; the same value
    // is stored below.
    if (req.Hold) a.handle_release_after = Clock(c) + kHandleHold;
    OrgDeletionPlan counted = KORVEL_TRY(orgDeletionPlan(c, ctx, tx));
    a.plan = counted;
    if (store::IsDryRun(ctx)) return Ok();

    // Counts are gathered anew from what the deletes report. The later figures are carried over,
    // since those rows aren't purged here.
    purged = OrgDeletionPlan{.kept = orgPurgeKept(), .later = counted.later};
    for (std::string_view table : OrgPurgeOrder) {
      auto n = db::DeleteOrgTableRows(ctx, tx, table, org.id);
      if (!n) return Fail(Error::Prefix(fmt::format("purge {}", table), n.error()));
      if (*n > 0) purged.purged[std::string(table)] = *n;
    }
    json::RawJson counts{json::Marshal(purged)};
    if (org.status == OrgStatus::kLeaving) {
      OpenDeletion open = KORVEL_TRY(openDeletion(c, ctx, tx, req.Org, true));
      // Tested after the deletes above but in the same transaction, so the refusal rolls them
      // back.
      if (open.deletion.state == DeletionState::kPurging)
        return Fail(Refusef("the purge of {} has started already", org.handle));
      KORVEL_TRY(db::CloseAbandonedDeletion(ctx, tx, {.id = open.deletion.id, .counts = counts}));
      deletion = open.deletion.id;
      keys = kKeysFollowRetire;
    } else {
      deletion = NewID("odl");
      // Only a pending or active org gets here: abandonable refuses the other statuses, and a
      // leaving one took the branch above.
      KORVEL_TRY(db::InsertAbandonDeletion(ctx, tx,
                                           {.id = deletion,
                                            .org_id = req.Org,
                                            .reason = req.Reason,
                                            .ticket = req.Ticket,
                                            .started_by = req.Actor,
                                            .prev_status = org.status,
                                            .at = Clock(c),
                                            .counts = counts}));
      keys = kKeysIdle;
    }
    KORVEL_TRY(db::SetOrgAbandoned(ctx, tx, org.id));
    Audit(ctx, tx, req.Actor, "org.abandon", org.id,
          abandonAudit{.deletion = deletion,
                       .was = Text(org.status),
                       .reason = req.Reason,
                       .ticket = req.Ticket,
                       .operator_request = req.OperatorRequest,
                       .plan = purged});
    // Hold or release is part of the same transaction, so the org can't end up deleted with its
    // handle in neither state.
    if (req.Hold)
      return db::SetHandleReleaseAfter(ctx, tx, {.id = org.id, .after = *a.handle_release_after});
    return releaseInTx(c, ctx, tx, req.Actor, req.OperatorRequest, org);
  });
  if (!st) return failed(st.error());
  // The lambda's dry-run exit returns Ok, so it has to be caught here, before the state becomes
  // abandoned.
  if (store::IsDryRun(ctx)) return out;

  a.state = AbandonState::kAbandoned;
  a.deletion = deletion;
  a.keys = keys;
  a.handle_released = !req.Hold;
  // Replaces the counted plan with what was really deleted; the people step is handed this one.
  a.plan = std::move(purged);
  // The org's rows are gone for good now: a failure from here on is
  // answered beside the abandon, never instead of it.
  if (Status ps = purgeInstanceRows(c, ctx, req.Org, people, *a.plan, ""); !ps)
    return failed(Error::Prefix(
        fmt::format("{} is abandoned, but its people and sessions weren't cleared (rerun the "
                    "abandon's instance step by hand)",
                    a.handle),
        ps.error()));
  // Not reached when the people step failed, so that failure leaves no instance line.
  if (Status ia =
          instanceAudit(c, ctx, req.Actor, "org.abandon", req.Org,
                        abandonInstanceAudit{.deletion = a.deletion,
                                             .handle = a.handle,
                                             .was = a.was,
                                             .ticket = req.Ticket,
                                             .operator_request = req.OperatorRequest,
                                             .handle_release_after = a.handle_release_after});
      !ia)
    return failed(ia.error());
  // With a hold nothing was released, so no release line is written. Otherwise the outcome of
  // writing it becomes the answer's error.
  if (!req.Hold)
    out.err = instanceAudit(
        c, ctx, req.Actor, "org.handle.release", req.Org,
        handleReleaseAudit{.handle = a.handle, .operator_request = req.OperatorRequest});
  return out;
}

}  // namespace korvel::core
