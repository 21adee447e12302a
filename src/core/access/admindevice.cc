/*
 * Carries out a decision on an org's admin device and tells those concerned. SetAdminDevice first
 * finds the key's person outside any org scope, since that person's home org selects the path,
 * then makes its writes in one org transaction. adminDeviceTx is the decision step and works in
 * the transaction it is handed. Notices go out only after the transaction has succeeded, so a
 * decision that was rolled back is never announced.
 */
#include "core/access/admindevice.h"

#include <fmt/format.h>

#include <array>
#include <boost/describe.hpp>
#include <optional>

#include "base/admin_device_state.h"
#include "base/gotext.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "core/core.h"
#include "core/identity/outsidelocal.h"
#include "core/identity/people.h"
#include "core/org/homenotice.h"
#include "core/ports/integrations.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "store/conn.h"
#include "store/db/access.h"
#include "store/db/admindevice.h"
#include "store/db/core.h"
#include "store/db/users.h"
#include "store/store.h"

namespace korvel::core {
namespace db = store::db;

namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// The audit record of a decision. Only group is left out when empty; the other fields are written
// even when they hold nothing.
struct DecisionDetail {
  std::string user;
  bool self = false;
  std::string os;
  std::string ip;
  json::RawJson passkey;
  std::string group;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"group"};
};
BOOST_DESCRIBE_STRUCT(DecisionDetail, (), (user, self, os, ip, passkey, group))

struct UserDetail {
  std::string user;
};
BOOST_DESCRIBE_STRUCT(UserDetail, (), (user))

// The person who last signed in with kid; none when no session was made
// with it or its person is gone. Any other failure is an error: an unknown
// person counts as local, which would let this org approve a device whose
// person's home decides it.
Result<std::optional<db::User>> devicePerson(Core& c, const Context& ctx, std::string_view kid) {
  std::optional<db::User> person;
  // Unscoped, because the key's latest session may belong to another org.
  KORVEL_TRY(c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    Result<std::string> uid = db::LatestSessionUserByKid(ctx, tx, std::string(kid));
    if (!uid) {
      // No row is an answer, not a failure: person stays unset and the function returns none.
      if (Is(uid.error(), store::kErrNoRows)) return Ok();
      return Fail(uid.error());
    }
    Result<db::User> u = db::GetUser(ctx, tx, NamedPerson(*uid));
    if (!u) {
      if (Is(u.error(), store::kErrNoRows)) return Ok();
      return Fail(u.error());
    }
    person = std::move(*u);
    return Ok();
  }));
  return person;
}

}  // namespace

Result<std::string> adminDeviceTx(Core& c, const Context& ctx, store::Tx& tx,
                                  AdminDeviceStatus status, bool home_elsewhere,
                                  std::string_view group, const KeyID& kid,
                                  std::string_view actor) {
  // This runs before the device is known to exist. If the lookup below finds no row, the error
  // rolls the session change back with the rest. For a person with a home elsewhere, sessions
  // aren't ended here.
  if (status == AdminDeviceStatus::kRevoked && !home_elsewhere)
    KORVEL_TRY(db::RevokeKidSessions(ctx, tx, {.kid = kid, .at = Clock(c)}));
  const OrgID& org = tx.Org();
  Result<db::AdminDevice> found = db::GetAdminDevice(ctx, tx, {.org_id = org, .kid = kid});
  if (!found) {
    if (Is(found.error(), store::kErrNoRows)) return Fail(AdminDeviceNotFound(kid));
    return Fail(found.error());
  }
  const db::AdminDevice& d = *found;
  // Actors that are people are written "user:" and the id, so "user:42" is self for a device whose
  // user_id is "42". An actor in another form never matches.
  bool self = actor == "user:" + d.user_id;
  // The inviter can't approve the device they invited, unless it is their own: someone who invited
  // a second device for themselves passes this check.
  if (status == AdminDeviceStatus::kApproved && d.invited_by == actor && !self)
    return Fail(Refusef("device {} came from {}'s add-device invite: someone else approves it", kid,
                        actor));
  // Only a pending request expires, and a time equal to expires_at already counts as expired. A
  // device that isn't pending can be approved whatever its expires_at, and a request without one
  // doesn't lapse.
  if (status == AdminDeviceStatus::kApproved && d.status == AdminDeviceStatus::kPending &&
      d.expires_at && *d.expires_at <= Clock(c))
    return Fail(Refusef(
        "the request for device {} expired (24 h): its person signs in from it again to renew it",
        kid));
  KORVEL_TRY(db::SetAdminDeviceStatus(ctx, tx,
                                      {.org_id = tx.Org(),
                                       .kid = std::string(kid),
                                       .status = status,
                                       .approved_by = std::string(actor)}));
  // Written in the same transaction as the status, so neither is kept without the other.
  Audit(ctx, tx, actor, fmt::format("admin-device.{}", status), kid,
        DecisionDetail{.user = d.user_id,
                       .self = self,
                       .os = d.os,
                       .ip = d.ip,
                       .passkey = d.passkey,
                       .group = std::string(group)});
  std::string text =
      fmt::format("{} {} device {} of {} ({}, {}, from {})", actor, status, kid,
                  personLabel(c, ctx, NamedPerson(d.user_id)), Quote(d.name), d.os, d.ip);
  if (self && status == AdminDeviceStatus::kApproved)
    text += ": a self-approval (decision 199), from their already-approved device, with a step-up";
  return text;
}

Error AdminDeviceNotFound(std::string_view kid_as_typed) {
  return Error::Wrap(kErrNotFound,
                     fmt::format("admin device {} (it registers itself at sign-in)", kid_as_typed));
}

Status SetAdminDevice(Core& c, const Context& ctx, const OrgID& org, const KeyID& kid,
                      AdminDeviceStatus status, std::string_view actor) {
  std::optional<db::User> person = KORVEL_TRY(devicePerson(c, ctx, kid));
  // An unknown person and a null or empty home org all count as local; only a home that names a
  // different org makes this true.
  bool elsewhere =
      person && person->home_org && !person->home_org->empty() && *person->home_org != org.Text();
  std::string notice;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // Runs on every revoke, before the branches, so it also covers the paths that return early
    // below.
    if (status == AdminDeviceStatus::kRevoked)
      KORVEL_TRY(db::ResetKidSessionPasskeys(ctx, tx, {.kid = kid, .org_id = org}));
    if (elsewhere) {
      // A device this org holds by its own approval while the person's
      // home couldn't answer is decided by the local approval's rules.
      LocalDecision local =
          KORVEL_TRY(setLocalAdminDevice(c, ctx, tx, org, kid, *person, status, actor));
      // Once handled, the local approval's rules have settled the matter. Going on would apply the
      // home rules to the same device a second time.
      if (local.handled) {
        notice = std::move(local.notice);
        return Ok();
      }
      if (status == AdminDeviceStatus::kRevoked) {
        // The device may have no row in this org, and adminDeviceTx answers not found without one.
        // The block therefore writes a revoked row first and then falls through to the common
        // step.
        KORVEL_TRY(db::InsertAdminDevice(ctx, tx,
                                         {.org_id = org,
                                          .kid = kid.Text(),
                                          .user_id = person->id,
                                          .status = AdminDeviceStatus::kRevoked,
                                          .approved_by = std::string(actor),
                                          .name = ""}));
      } else {
        // Approving here only lifts a block: the revoked row is deleted, not turned into an
        // approved one. Zero rows deleted means there was no block to lift, and real approval
        // belongs to the home org.
        int64_t n = KORVEL_TRY(db::DeleteRevokedAdminDevice(ctx, tx, {.org_id = org, .kid = kid}));
        if (n == 0)
          return Fail(
              Refusef("this device belongs to a person whose home org is {}: it is approved there "
                      "(decision 207)",
                      *person->home_org));
        Audit(ctx, tx, actor, "admin-device.unblock", kid, UserDetail{.user = person->id});
        // notice is still empty here, so an unblock is audited but sends no message to the Admins.
        return Ok();
      }
    }
    notice = KORVEL_TRY(adminDeviceTx(c, ctx, tx, status, elsewhere, "", kid, actor));
    return Ok();
  }));
  if (!notice.empty()) c.Integrations->Notify(ctx, org, fmt::format("device-{}", status), notice);
  // A person's id not of its form is in no pair a home answered: no one to tell.
  std::optional<PersonID> who = person ? PersonID::Parse(person->id) : std::nullopt;
  // The home is told of decisions on its own people and on keys with no known person. It is
  // skipped when the home is elsewhere, or when a person was found but their id doesn't parse.
  if (!elsewhere && (!person || who))
    homeChanged(c, ctx, org, kid, who, status == AdminDeviceStatus::kRevoked);
  return Ok();
}

}  // namespace korvel::core
