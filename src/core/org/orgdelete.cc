/*
 * Moves an org into its deletion window, back out of it, and tells whether its purge is due. The
 * start checks the request, then writes the deletion row, the leaving status and an audit line in
 * one org transaction. The cancel reads that row, checks the caller's side and the deadline, asks
 * the signer, and then checks again under a lock before it restores the status. The row links the
 * two: it keeps the earlier status, the class that decides who may cancel, and the end of the
 * window.
 */
#include "core/org/orgdelete.h"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "base/gotext.h"
#include "base/json_impl.h"
#include "base/org_status.h"
#include "base/random.h"
#include "base/timefmt.h"
#include "core/core.h"
#include "core/org/create.h"
#include "core/org/orgretire.h"
#include "core/org/orgs.h"
#include "core/ports/integrations.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "store/db/deletion_window.h"
#include "store/db/orgs.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

struct startDetail {
  std::string deletion;
  std::string class_;
  std::string reason;
  std::string ticket;
  Time purge_after{};
  OrgDeletionPlan plan;
};
BOOST_DESCRIBE_STRUCT(startDetail, (), (deletion, class_, reason, ticket, purge_after, plan))

struct cancelDetail {
  std::string deletion;
  // The class of the caller who cancels, which can differ from the deletion's own: an "operator"
  // caller may cancel a "legal" deletion.
  std::string class_;
  OrgStatus status{};
};
BOOST_DESCRIBE_STRUCT(cancelDetail, (), (deletion, class_, status))

struct cancelInstanceDetail {
  std::string deletion;
  std::string handle;
};
BOOST_DESCRIBE_STRUCT(cancelInstanceDetail, (), (deletion, handle))

// Class checks that need no database.
Status checkClass(const DeleteOrgReq& req) {
  if (req.Class == "owner") return Ok();
  if (req.Class == "operator" || req.Class == "legal") {
    // Both must be filled: a reason with a blank ticket is refused. An "owner" deletion has
    // returned above and may leave both empty.
    if (IsBlank(req.Reason) || IsBlank(req.Ticket))
      return Fail(Refusef("an {} deletion needs --reason and --ticket", req.Class));
    return Ok();
  }
  return Fail(Refusef("unknown deletion class {}", Quote(req.Class)));
}

// Whether the caller may cancel the deletion now.
Status cancelCheck(const Core& c, const OrgDeletion& d, std::string_view caller_class) {
  if (d.state != DeletionState::kLeaving)
    return Fail(Refusef("the purge of {} has started: it can't be cancelled", d.handle));
  // The deadline itself is already too late: with purge_after at 12:00:00 a cancel passes at
  // 11:59:59 and is refused at 12:00:00.
  if (Clock(c) >= d.purge_after)
    return Fail(Refusef("the window to cancel the deletion of {} ended at {}", d.handle,
                        FormatRFC3339(d.purge_after)));
  bool caller_owner = caller_class == "owner";
  bool deletion_owner = d.class_ == "owner";
  // Only owner against non-owner counts, so "operator" and "legal" are one side and may cancel
  // each other's deletions.
  if (caller_owner == deletion_owner) return Ok();
  if (deletion_owner)
    return Fail(Refusef("this deletion was started by an Owner: only an Owner cancels it"));
  return Fail(Refusef(
      "this deletion was started by Korvel's operator ({}): only the operator can cancel it",
      d.class_));
}

// The cancel in the store, with rec the open deletion. True, with rec's
// Approval and Next, when the signer holds the deletion and an Owner must
// approve its cancel first: then nothing is cancelled.
Result<bool> cancelInStore(Core& c, const Context& ctx, const OrgID& org, const DeletionCancel& by,
                           OrgDeletion& rec) {
  const std::string_view caller_class = by.caller_class, actor = by.actor;
  // A first look without the row lock, so a plain refusal comes before the session lock and the
  // signer call. It fills rec before the check, so rec holds data even when the cancel is refused.
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    rec = KORVEL_TRY(openDeletion(c, ctx, tx, org, false)).deletion;
    return cancelCheck(c, rec, caller_class);
  }));

  // Held to the end, so no org takes the range between the check and the
  // status change.
  store::SessionLock v4 = KORVEL_TRY(lockOrgV4(c, ctx));
  OrgInfo info = KORVEL_TRY(ShowOrg(c, ctx, org));
  if (info.v4_prefix) {
    // A refusal here means the range is taken, so it is reworded with the org's handle. Other
    // errors pass through unchanged.
    if (Status free = v4FreeExcept(c, ctx, *info.v4_prefix, org); !free) {
      if (Is(free.error(), kErrRefused))
        return Fail(Refusef(
            "the deletion of {} can't be cancelled: another org now keeps its IPv4 range ({})",
            rec.handle, free.error().text()));
      return Fail(free.error());
    }
  }

  // The signer is asked before the store changes, so when it holds the deletion the row and the
  // org's status stay as they were. A dry run skips the call and goes on to the store step.
  if (!store::IsDryRun(ctx)) {
    auto held = KORVEL_TRY(cancelRetire(c, ctx, rec, by));
    if (held) {
      rec.approval = std::move(held->approval);
      rec.next = {held->next.begin(), held->next.end()};
      return true;
    }
  }

  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // Reads the row again, now locked, because the first read was in an earlier transaction and
    // the purge may have begun or the window closed since. cancelCheck therefore runs a second
    // time on the fresh row and clock.
    OpenDeletion now = KORVEL_TRY(openDeletion(c, ctx, tx, org, true));
    KORVEL_TRY(cancelCheck(c, now.deletion, caller_class));
    // Catches a deletion that was cancelled and started anew in between: the signer was asked
    // about the old id, so that answer must not cancel the new one.
    if (now.deletion.id != rec.id)
      return Fail(Error::Wrap(kErrConflict, "the deletion changed while it was being cancelled"));
    int64_t n = KORVEL_TRY(db::CancelOrgDeletion(
        ctx, tx, {.org_id = org, .id = rec.id, .cancelled_by = std::string(actor)}));
    // No row changed means there was nothing left to cancel; returning here keeps the status
    // change and audit line below from running.
    if (n != 1)
      return Fail(Error::Wrap(kErrConflict, "the deletion changed while it was being cancelled"));
    // Goes back to the status saved at the start, so an org that was suspended returns as
    // suspended, not active.
    KORVEL_TRY(db::SetOrgStatus(ctx, tx, {.id = org, .status = now.prev_status}));
    Audit(ctx, tx, actor, "org.delete.cancel", org,
          cancelDetail{
              .deletion = rec.id, .class_ = std::string(caller_class), .status = now.prev_status});
    return Ok();
  }));
  (void)v4.Release(ctx);
  return false;
}

}  // namespace

Result<StartedDeletion> startOrgDeletionInStore(Core& c, const Context& ctx,
                                                const DeleteOrgReq& req) {
  KORVEL_TRY(checkClass(req));
  StartedDeletion out;
  OrgDeletion& rec = out.rec;
  Status st = c.DB->InOrg(ctx, req.Org, [&](store::Tx& tx) -> Status {
    auto org = db::GetOrg(ctx, tx, req.Org);
    if (!org) {
      if (Is(org.error(), store::kErrNoRows))
        return Fail(Error::Wrap(kErrNotFound, fmt::format("org {}", req.Org)));
      return Fail(org.error());
    }
    if (req.Confirm != org->handle)
      return Fail(Refusef("--confirm must be the org's handle ({})", org->handle));
    // Tested before the list of allowed statuses below, so a second start gets a conflict rather
    // than a refusal.
    if (org->status == OrgStatus::kLeaving)
      return Fail(
          Error::Wrap(kErrConflict, fmt::format("{} is already being deleted", org->handle)));
    // A list of what is allowed: a status added later is refused until it is named here.
    if (org->status != OrgStatus::kActive && org->status != OrgStatus::kSuspended &&
        org->status != OrgStatus::kPending)
      return Fail(Refusef("{} is {}", org->handle, org->status));
    KORVEL_TRY(orgDeletable(c, ctx, tx, *org));

    // Cut to the whole second, so 10:15:30.8 becomes 10:15:30 and purge_after falls exactly 14
    // days later. The record, the row and the audit line all use these same values.
    Time start = std::chrono::floor<std::chrono::seconds>(Clock(c));
    OrgDeletionPlan plan = KORVEL_TRY(orgDeletionPlan(c, ctx, tx));
    rec = OrgDeletion{.id = NewID("odl"),
                      .org = req.Org.Text(),
                      .handle = org->handle,
                      .class_ = req.Class,
                      .reason = req.Reason,
                      .ticket = req.Ticket,
                      .started_by = req.Actor,
                      .state = DeletionState::kLeaving,
                      .started_at = start,
                      .purge_after = start + kDeletionWindow};
    std::string zone;
    // An org without a zone keeps the empty string, which registeredNotes reads as no delegation
    // to mention.
    if (auto z = db::GetOrgZoneName(ctx, tx, req.Org); z)
      zone = std::move(*z);
    else if (!Is(z.error(), store::kErrNoRows))
      return Fail(z.error());
    std::optional<Time> grants_until =
        KORVEL_TRY(db::GetGrantsUntil(ctx, tx, {.org_id = req.Org, .at = start + kGrantsHold}));
    // An unregistered org gets none of these notes, but its zone and grants_until still go into
    // the row below.
    out.registered = org->registry_state != RegistryState::kUnregistered;
    if (out.registered)
      for (std::string& n : registeredNotes(req.Class, zone, rec.purge_after, grants_until))
        plan.notes.push_back(std::move(n));
    // prev_status comes from the org as read above, before it is set leaving. It is what a cancel
    // restores, so it must not be read after that change.
    KORVEL_TRY(db::InsertOrgDeletion(ctx, tx,
                                     {.id = rec.id,
                                      .org_id = req.Org,
                                      .class_ = req.Class,
                                      .reason = req.Reason,
                                      .ticket = req.Ticket,
                                      .zone = zone,
                                      .started_by = req.Actor,
                                      .prev_status = org->status,
                                      .started_at = start,
                                      .purge_after = rec.purge_after,
                                      .grants_until = grants_until}));
    KORVEL_TRY(db::SetOrgStatus(ctx, tx, {.id = req.Org, .status = OrgStatus::kLeaving}));
    // The audit line needs the plan with its notes, so it is written after they are added and
    // before the plan is moved into rec.
    Audit(ctx, tx, req.Actor, "org.delete.start", req.Org,
          startDetail{.deletion = rec.id,
                      .class_ = req.Class,
                      .reason = req.Reason,
                      .ticket = req.Ticket,
                      .purge_after = rec.purge_after,
                      .plan = plan});
    rec.plan = std::move(plan);
    return Ok();
  });
  if (!st) return Fail(st.error());
  return out;
}

Answered<OrgDeletion> CancelOrgDeletion(Core& c, const Context& ctx, const OrgID& org,
                                        const DeletionCancel& by) {
  const std::string_view actor = by.actor;
  Answered<OrgDeletion> out;
  OrgDeletion& rec = out.answer;
  auto held = cancelInStore(c, ctx, org, by, rec);
  // Answers with a fresh, empty record, since rec may already be filled from the first read.
  if (!held) return {.err = Fail(held.error())};
  if (*held) {
    // The message quotes the second entry of Next, so a hold has to come with at least two.
    out.err = Fail(Error::Wrap(
        kErrPendingApproval,
        fmt::format("the signer holds this deletion: an Owner approves the cancel, then run {}",
                    rec.next[1])));
    return out;
  }
  // rec was read while the deletion was still leaving, so the new state is set by hand. A dry run
  // returns this state too, without the instance audit line or the notice.
  rec.state = DeletionState::kCancelled;
  if (store::IsDryRun(ctx)) return out;

  out.err = instanceAudit(c, ctx, actor, "org.delete.cancel", org,
                          cancelInstanceDetail{.deletion = rec.id, .handle = rec.handle});
  // The cancel stands even if its instance line failed; the record goes back beside the error and
  // no notice is sent.
  if (!out.err) return out;
  c.Integrations->Notify(ctx, org, "org-delete",
                         fmt::format("{} cancelled the deletion of {}", actor, rec.handle));
  return out;
}

Result<bool> OrgDeletionDue(Core& c, const Context& ctx, const OrgID& org) {
  bool due = false;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // The query is told whether a parent zone is configured, so DNS removal counts as purge work
    // only where one is.
    due = KORVEL_TRY(db::OrgDeletionDue(
        ctx, tx,
        {.org_id = org, .now = Clock(c), .undelegate = c.Integrations->ParentZone() != nullptr}));
    return Ok();
  }));
  return due;
}

}  // namespace korvel::core
