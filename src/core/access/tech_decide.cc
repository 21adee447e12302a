/*
 * Carries out an org's decisions on tech devices and over-limit mints: approving, revoking or
 * blocking, and the two ways back. Each verb changes its rows and writes its audit record in one
 * org transaction, and reads the row count of an update or delete to learn whether the row was in
 * the state it needs. A revoke without a person leaves a block on the computer, which an unblock
 * without a person deletes; a revoke with one leaves a revoked row, which unblock deletes for an
 * outside device and release for the others. Notices, word to the home and the sweep of outside
 * devices wait until the transaction has succeeded.
 */
#include "core/access/tech_decide.h"

#include <fmt/format.h>

#include <array>
#include <boost/describe.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/approval_kind.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "base/tech_device_state.h"
#include "core/access/tech_live.h"
#include "core/access/tech_mint.h"
#include "core/access/tech_overlimit.h"
#include "core/access/tech_standing.h"
#include "core/access/tech_sweep.h"
#include "core/core.h"
#include "core/identity/homeof.h"
#include "core/identity/outsidelocal.h"
#include "core/identity/people.h"
#include "core/org/homenotice.h"
#include "core/org/settings.h"
#include "core/ports/integrations.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "store/db/joins.h"
#include "store/db/tech.h"
#include "store/db/tech_decisions.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

namespace tech_decide {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// An approval's subject as the tech verbs read it.
struct subject {
  std::string kid;
  std::string user;
  // In seconds; read only for an over-limit mint, where it is held against the org's maximum.
  int64_t lifetime_s = 0;
};
BOOST_DESCRIBE_STRUCT(subject, (), (kid, user, lifetime_s))

struct approveDetail {
  std::string kind;
  std::string kid;
  std::string user;
  std::string group;
  bool self = false;
  bool sole_admin = false;
  // The head count the sole-Admin check gave; 0, and so left out of the record, unless the
  // approval is a self-approval.
  int64_t admins = 0;
  static constexpr std::array<std::string_view, 4> kJsonOmitEmpty{"group", "self", "sole_admin",
                                                                  "admins"};
};
BOOST_DESCRIBE_STRUCT(approveDetail, (), (kind, kid, user, group, self, sole_admin, admins))

struct localRevokedDetail {
  std::string user;
  // The text the row's outside_local held before the revoke.
  std::string was;
};
BOOST_DESCRIBE_STRUCT(localRevokedDetail, (), (user, was))

struct revokeDetail {
  int64_t certs = 0;
  std::string user;
  std::vector<std::string> denied;
  // Set only when the revoke had to add a row for an outside device; left out of the record
  // otherwise.
  std::string home_org;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"home_org"};
};
BOOST_DESCRIBE_STRUCT(revokeDetail, (), (certs, user, denied, home_org))

struct blockDetail {
  int64_t certs = 0;
  std::vector<std::string> denied;
};
BOOST_DESCRIBE_STRUCT(blockDetail, (), (certs, denied))

struct userHomeDetail {
  std::string user;
  std::string home_org;
};
BOOST_DESCRIBE_STRUCT(userHomeDetail, (), (user, home_org))

struct computerDetail {
  bool computer = true;
};
BOOST_DESCRIBE_STRUCT(computerDetail, (), (computer))

struct userDetail {
  std::string user;
};
BOOST_DESCRIBE_STRUCT(userDetail, (), (user))

// The outside device record of the person's key; none when there is none.
Result<std::optional<db::OutsideTechDevice>> outsideDevice(const Context& ctx, store::Tx& tx,
                                                           const OrgID& org, const KeyID& kid,
                                                           const PersonID& user) {
  Result<db::OutsideTechDevice> r =
      db::GetOutsideTechDevice(ctx, tx, {.org_id = org, .kid = kid, .user_id = user});
  if (!r) {
    // A missing row is an answer here, not a failure, so callers can choose their own refusal;
    // other store errors pass through.
    if (Is(r.error(), store::kErrNoRows)) return std::optional<db::OutsideTechDevice>{};
    return Fail(r.error());
  }
  return std::optional<db::OutsideTechDevice>{std::move(*r)};
}

// The tech-device branch of the approve step: the device row goes from
// pending to approved; the Admins' notice text.
Result<std::string> approveDevice(Core& c, const Context& ctx, store::Tx& tx, const OrgID& org,
                                  std::string_view id, std::string_view actor, const subject& s,
                                  bool self) {
  // The approval names its device only by key and person, so the row can have gone or changed
  // status since the request was filed.
  std::optional<db::TechDevice> row = KORVEL_TRY(techRowOf(ctx, tx, org, s.kid, s.user));
  if (!row)
    return Fail(Refusef("approval {}'s tech device is gone: its person registers again", id));
  if (row->status != TechDeviceStatus::kPending)
    return Fail(
        Refusef("approval {}'s tech device is {}, not pending: a revoked one comes back through "
                "tech release, then a new register and approval (decision 508)",
                id, row->status));
  // A row marked outside_local takes its own path and returns here. It must not reach the
  // home-only test below, which refuses devices that the person's home approves.
  if (row->outside_local) {
    // The org is the transaction's, whose row was just read.
    std::string home = KORVEL_TRY(
        approveLocalTech(c, ctx, tx, KORVEL_TRY(ids::Known<OrgID>("org id", org)), actor, *row));
    return fmt::format(
        "{} approved tech device {} of {} here while their home org {} can't answer: the home "
        "can't confirm it hasn't been revoked there",
        actor, s.kid, personLabel(c, ctx, NamedPerson(s.user)), home);
  }
  HomeOfAccount h =
      KORVEL_TRY(homeOf(c, ctx, KORVEL_TRY(ids::Known<PersonID>("person id", s.user))));
  const std::optional<OrgID> home = KORVEL_TRY(ids::KnownOrNone<OrgID>("home org", h.Home));
  if (techHomeOnly(c, ctx, org, home, h.Sub))
    return Fail(
        Refusef("approval {} is for {}, whose home org {} approves their tech devices: this org "
                "approves one only while that home can't answer (it is filed here then)",
                id, personLabel(c, ctx, NamedPerson(s.user)), orgLabel(c, ctx, home)));
  // The update counts the rows it moved out of pending. Anything but 1 means the status read above
  // no longer holds, and the refusal ends the transaction before the approval is marked decided.
  int64_t n = KORVEL_TRY(db::ApprovePendingTechDevice(
      ctx, tx,
      {.org_id = org, .kid = s.kid, .user_id = s.user, .approved_by = std::string(actor)}));
  if (n != 1) return Fail(Refusef("approval {}'s tech device is not pending any more", id));
  std::string text = fmt::format("{} approved tech device {} of {}", actor, s.kid,
                                 personLabel(c, ctx, NamedPerson(s.user)));
  if (self)
    text +=
        ": a self-approval by the org's sole Admin (decision 272), from their already-approved "
        "device, with a step-up";
  return text;
}

}  // namespace tech_decide

Status techApproveTx(Core& c, const Context& ctx, store::Tx& tx, const OrgID& org,
                     std::string_view approval_id, std::string& kind, std::string_view actor,
                     std::string& notice, std::span<const uint8_t> decision,
                     std::string_view group) {
  // The approval row first, as a deny locks it first: the two never wait
  // on each other in opposite orders.
  Result<db::Approval> got =
      db::GetApprovalForUpdate(ctx, tx, {.org_id = org, .id = std::string(approval_id)});
  if (!got) {
    if (Is(got.error(), store::kErrNoRows))
      return Fail(Error::Wrap(kErrNotFound, fmt::format("approval {}", approval_id)));
    return Fail(got.error());
  }
  const ApprovalKind k = got->kind;
  kind = Text(k);
  tech_decide::subject s;
  // A failed parse may have filled some fields already, so the subject is reset as a whole. With
  // an empty user the request can't count as a self-approval.
  if (!json::Unmarshal(got->subject.text, &s)) s = {};

  // For the subject's user "p1", only the actor "user:p1" is the requester. The test for an empty
  // user keeps a bare "user:" from matching.
  bool self = !s.user.empty() && actor == "user:" + s.user;
  int64_t admins = 0;
  // Self-approval is open to device requests alone, and there only when soleAdmin gives no reason
  // against it. An over-limit mint always needs someone else.
  if (self) {
    if (k != ApprovalKind::kTechDevice)
      return Fail(Refusef("a tech can't approve their own request"));
    // The actor is this person's session, so the id is of its form.
    const PersonID me = KORVEL_TRY(ids::Known<PersonID>("person id", s.user));
    SoleAdminAnswer sole = KORVEL_TRY(soleAdmin(ctx, tx, me));
    if (!sole.reason.empty())
      return Fail(
          Refusef("a tech can't approve their own request: only an org's sole Admin can approve "
                  "their own tech device (decision 272), and {}",
                  sole.reason));
    admins = sole.people;
  }

  // The device row is approved before the approval row is marked. Both are in the caller's
  // transaction, so a refusal further down must be returned as an error for neither to stand.
  if (k == ApprovalKind::kTechDevice) {
    notice = KORVEL_TRY(tech_decide::approveDevice(c, ctx, tx, org, approval_id, actor, s, self));
  } else if (k == ApprovalKind::kTechMintOverlimit) {
    SettingsMap m = KORVEL_TRY(Settings(ctx, tx));
    // A lifetime equal to the maximum passes: with a maximum of 3600 seconds, 3600 is accepted and
    // 3601 refused. The maximum comes from the settings at the time of the decision, so a limit
    // lowered since the request applies.
    if (std::chrono::seconds(s.lifetime_s) > techPolicy(m).Max)
      return Fail(Refusef(
          "the request's lifetime is over the org's hard maximum: approval can't widen it"));
    // This kind must also bring decision bytes that overLimitDecision accepts for this org and
    // approval; device approvals store theirs without that check.
    KORVEL_TRY(overLimitDecision(decision, org, approval_id));
  } else {
    return Fail(Refusef("approval {} is a {} approval, not a tech one", approval_id, kind));
  }

  // The clock is passed in so that expiry is judged as the row is marked. A count of 0 covers both
  // an expired approval and one already decided, which is why the refusal names both.
  int64_t n =
      KORVEL_TRY(db::ApproveApprovalAt(ctx, tx,
                                       {.org_id = org,
                                        .id = std::string(approval_id),
                                        .decided_by = std::string(actor),
                                        .decision = {std::string(decision.begin(), decision.end())},
                                        .now = Clock(c)}));
  if (n == 0) return Fail(Refusef("approval {} expired or was already decided", approval_id));
  KORVEL_TRY(Bump(ctx, tx));
  Audit(ctx, tx, actor, "tech.approve", approval_id,
        tech_decide::approveDetail{.kind = kind,
                                   .kid = s.kid,
                                   .user = s.user,
                                   .group = std::string(group),
                                   .self = self,
                                   .sole_admin = self,
                                   .admins = self ? admins : 0});
  // On success kind and notice are filled for the caller, and an over-limit approval leaves notice
  // as it was. Sending the notice is the caller's task, since this transaction is still open.
  return Ok();
}

TechApproved TechApprove(Core& c, const Context& ctx, const OrgID& org,
                         std::string_view approval_id, std::string_view actor,
                         std::span<const uint8_t> decision) {
  TechApproved out;
  std::string notice;
  out.err = c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // Each run of the closure starts with an empty notice, so text from an earlier run can't be
    // sent.
    notice.clear();
    return techApproveTx(c, ctx, tx, org, approval_id, out.kind, actor, notice, decision, "");
  });
  // Sent only after the transaction has succeeded, so nobody is told of an approval that didn't
  // hold. An over-limit approval writes no text and sends nothing.
  if (out.err && !notice.empty()) c.Integrations->Notify(ctx, org, "tech-device-approved", notice);
  return out;
}

// Takes both names as typed, so the error can also be built for a kid that isn't of a key's form.
Error TechRevokeNotFound(std::string_view kid_as_typed, std::string_view person_as_typed) {
  return Error::Wrap(kErrNotFound,
                     fmt::format("tech device {} of {}", kid_as_typed, person_as_typed));
}

// An empty person stands for the unblock of a whole computer and picks the first message, which
// points to the option for a single person's revoke.
Error TechUnblockNotFound(std::string_view kid_as_typed, std::string_view person_as_typed) {
  if (person_as_typed.empty())
    return Refusef("computer {} isn't blocked here (a person's revoke is lifted with --user)",
                   kid_as_typed);
  return Refusef(
      "tech device {} of {} isn't an outside person's device here: approve it with "
      "`tech approve`, or `tech release` a revoked one",
      kid_as_typed, person_as_typed);
}

Error TechReleaseNotFound(std::string_view kid_as_typed, std::string_view person_as_typed) {
  return Refusef("tech device {} of {} isn't revoked here: only a revoked row is released",
                 kid_as_typed, person_as_typed);
}

Status TechRevoke(Core& c, const Context& ctx, const OrgID& org, const ids::Named<KeyID>& kid,
                  const std::optional<PersonID>& user, std::string_view actor) {
  // The kid is kept as text because a block or revoke can be asked for one that doesn't parse as a
  // key; the parsed form is used where a key is needed.
  const std::string k(kid.Text()), a(actor);
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    if (!user) {
      // The computer for everyone: a block that already stands stays as it
      // was, and the cut runs again.
      KORVEL_TRY(db::InsertTechDeviceBlock(
          ctx, tx, {.org_id = org, .kid = k, .blocked_by = a, .reason = "tech revoke"}));
      // The block's insert took the kid: it is a key's.
      const KeyID key = KORVEL_TRY(ids::Known<KeyID>("key id", k));
      // With no person given, the cut takes in the live mints of everyone on this key. It comes
      // after the block, in the same transaction.
      int64_t certs =
          KORVEL_TRY(revokeLiveTechMints(c, ctx, tx, org, key, std::nullopt, "tech-block"));
      // The empty column3 goes where the branch for one person passes that person's id.
      std::vector<std::string> denied = KORVEL_TRY(db::DenyPendingTechApprovals(
          ctx, tx, {.org_id = org, .column2 = k, .column3 = "", .decided_by = a}));
      KORVEL_TRY(db::DeletePendingTechDevicesOfKid(ctx, tx, {.org_id = org, .kid = key}));
      // Blocking again is recorded again, with the certs and denials of this run.
      Audit(ctx, tx, a, "tech.block", k,
            tech_decide::blockDetail{.certs = certs, .denied = std::move(denied)});
      return Ok();
    }
    const PersonID& person = *user;
    const std::string& u = person.Text();
    // No row of this org's nor outside device holds a kid not of a key's form.
    if (!kid.ID()) return Fail(TechRevokeNotFound(k, u));
    const KeyID& key = *kid.ID();
    // A missing row isn't an error yet: the person may still have an outside device record, which
    // is looked up once the status update finds nothing to change.
    Result<db::TechDevice> row =
        db::GetTechDevice(ctx, tx, {.org_id = org, .kid = key, .user_id = person});
    if (!row && !Is(row.error(), store::kErrNoRows)) return Fail(row.error());
    // Taken from the row as read before the status update, so the audit can name what the revoke
    // ended.
    std::optional<std::string> was = row ? row->outside_local : std::nullopt;
    int64_t n = KORVEL_TRY(db::SetTechDeviceStatus(ctx, tx,
                                                   {.org_id = org,
                                                    .kid = k,
                                                    .user_id = u,
                                                    .status = TechDeviceStatus::kRevoked,
                                                    .approved_by = a}));
    // An extra record for a device that had been marked outside_local; the general revoke record
    // below is written as well.
    if (was)
      Audit(ctx, tx, a, "tech.device.outside.local-client-revoked", k,
            tech_decide::localRevokedDetail{.user = u, .was = *was});
    std::string home_org;
    if (n == 0) {
      // No row of this org's own: the person stands on their home's
      // approval here, and a revoked row is what stops it counting.
      std::optional<db::OutsideTechDevice> outside =
          KORVEL_TRY(tech_decide::outsideDevice(ctx, tx, org, key, person));
      if (!outside) return Fail(TechRevokeNotFound(k, u));
      // The status change had no row to work on, so a revoked one is added for the outside device.
      // TechUnblock later deletes this row to let the home's approval count again.
      KORVEL_TRY(db::InsertTechDevice(ctx, tx,
                                      {.org_id = org,
                                       .kid = k,
                                       .user_id = u,
                                       .status = TechDeviceStatus::kRevoked,
                                       .approved_by = a,
                                       .auto_ = false,
                                       .name = "",
                                       .tpm_proven = std::nullopt}));
      home_org = outside->home_org;
    }
    // Runs once a revoked row stands, whether updated or just inserted, and is limited to this
    // person's mints on the key. Other people's mints on the same computer go on.
    int64_t certs = KORVEL_TRY(revokeLiveTechMints(c, ctx, tx, org, key, user, "tech-revoke"));
    std::vector<std::string> denied = KORVEL_TRY(db::DenyPendingTechApprovals(
        ctx, tx, {.org_id = org, .column2 = k, .column3 = u, .decided_by = a}));
    Audit(ctx, tx, a, "tech.revoke", k,
          tech_decide::revokeDetail{
              .certs = certs, .user = u, .denied = std::move(denied), .home_org = home_org});
    return Ok();
  }));
  // A kid not of a key's form is in no pair a home answered: no one to tell.
  if (kid.ID()) homeChanged(c, ctx, org, kid.ID(), user, true);
  // With signed homes the work is done here, and the sweep below is left out.
  if (homeSource(c, ctx) == "signed") return Ok();
  // A block takes any kid text; one not of a key's form is no org's
  // outside device, so there is nothing to sweep.
  if (!kid.ID()) return Ok();
  // The sweep runs after the revoke's transaction. An error from it is returned to the caller
  // although the revoke in this org already stands.
  return sweepOutsideTech(c, ctx, org, *kid.ID(), user, actor);
}

Status TechUnblock(Core& c, const Context& ctx, const OrgID& org, const KeyID& kid,
                   const std::optional<PersonID>& user, std::string_view actor) {
  return c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    if (!user) {
      // Lifts only the computer's block. Revoked rows of single persons stay, and so do the mints
      // and approvals that the block ended.
      int64_t n = KORVEL_TRY(db::DeleteTechDeviceBlock(ctx, tx, {.org_id = org, .kid = kid}));
      if (n == 0) return Fail(TechUnblockNotFound(kid, ""));
      Audit(ctx, tx, actor, "tech.unblock", kid, tech_decide::computerDetail{});
      return Ok();
    }
    const PersonID& person = *user;
    // A person's unblock is for outside devices alone, so the record is looked for before anything
    // is deleted. A device of the org's own people gets the refusal that names approve and
    // release.
    std::optional<db::OutsideTechDevice> outside =
        KORVEL_TRY(tech_decide::outsideDevice(ctx, tx, org, kid, person));
    if (!outside) return Fail(TechUnblockNotFound(kid, person));
    // Only a revoked row is deleted, so an approved or pending one gives 0 and the refusal. Once
    // the row is gone, nothing here overrides the home's approval.
    int64_t n = KORVEL_TRY(
        db::DeleteRevokedTechDevice(ctx, tx, {.org_id = org, .kid = kid, .user_id = person}));
    if (n == 0) return Fail(Refusef("tech device {} of {} isn't blocked here", kid, person));
    Audit(ctx, tx, actor, "tech.unblock", kid,
          tech_decide::userHomeDetail{.user = person.Text(), .home_org = outside->home_org});
    return Ok();
  });
}

Status TechRelease(Core& c, const Context& ctx, const OrgID& org, const KeyID& kid,
                   const PersonID& user, std::string_view actor) {
  return c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // The mirror of TechUnblock's test: here an outside record is the ground for refusal. Without
    // it, a release would quietly do what an unblock does.
    if (KORVEL_TRY(tech_decide::outsideDevice(ctx, tx, org, kid, user)))
      return Fail(
          Refusef("tech device {0} of {1} is an outside device here (approved in their home org): "
                  "releasing it would let that approval count again at once; `tech unblock --kid "
                  "{0} --user {1}` does that explicitly",
                  kid, user));
    // Deleting the row, rather than setting it back to approved, leaves the device unknown to this
    // org, so it has to register and be approved again.
    int64_t n = KORVEL_TRY(
        db::DeleteRevokedTechDevice(ctx, tx, {.org_id = org, .kid = kid, .user_id = user}));
    // No row at all and a row in another status both end here, as the delete counts only revoked
    // ones.
    if (n == 0) return Fail(TechReleaseNotFound(kid, user));
    Audit(ctx, tx, actor, "tech.release", kid, tech_decide::userDetail{.user = user.Text()});
    return Ok();
  });
}

}  // namespace korvel::core
