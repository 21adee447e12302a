/*
 * Keeps the Owners' emergency keys and lets one of them approve a pending admin device a single
 * time. Changes to key and device rows run inside an org transaction together with their audit
 * line, so a failure undoes both. Registration and recovery first check the person's home org in a
 * transaction of its own. A recovery refused because of the key is the special case: its
 * transaction rolls back, and a second one then records the refusal.
 */
#include "core/people/emergency.h"

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "base/admin_device_state.h"
#include "base/gotext.h"
#include "base/json_impl.h"
#include "ceremony/emergency.h"
#include "ceremony/setid.h"
#include "core/core.h"
#include "core/ports/integrations.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "crypto/key.h"
#include "store/db/access.h"
#include "store/db/emergency.h"
#include "store/store.h"

namespace korvel::core {
namespace db = store::db;

namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// Checked before the set id is derived, so a key of the wrong length gets its own message and not
// a set id mismatch.
constexpr size_t kPublicKeySize = 32;
constexpr size_t kSignatureSize = 64;

// The detail of an audit line. The member names become the JSON names, so renaming one changes
// what is written to the audit trail; the same holds for the three records below.
struct newKeyDetail {
  std::string set_id;
  std::vector<std::string> replaced;
};
BOOST_DESCRIBE_STRUCT(newKeyDetail, (), (set_id, replaced))

struct setDetail {
  std::string set_id;
};
BOOST_DESCRIBE_STRUCT(setDetail, (), (set_id))

struct recoveredDetail {
  std::string user;
  std::string set_id;
};
BOOST_DESCRIBE_STRUCT(recoveredDetail, (), (user, set_id))

struct refusedDetail {
  std::string user;
  std::string set_id;
  // The refusal's text without the "refused by policy: " prefix that the caller's error carries.
  std::string why;
};
BOOST_DESCRIBE_STRUCT(refusedDetail, (), (user, set_id, why))

bool validSignature(std::span<const uint8_t> public_key, std::span<const uint8_t> sig,
                    std::string_view msg) {
  // The length is settled first, so a signature with a byte cut off or added is refused before any
  // key is built.
  if (sig.size() != kSignatureSize) return false;
  std::optional<crypto::PublicKey> key = crypto::PublicKey::Ed25519(public_key);
  // Stored bytes that don't make a usable key count as a failed signature, not as an error of
  // their own.
  return key && key->VerifyEd25519(AsBytes(msg), sig);
}

}  // namespace

Status homeOwner(Core& c, const Context& ctx, const OrgID& org, const PersonID& user_id) {
  // Stays empty when the person has no home org, which is refused like a different one.
  std::optional<std::string> home;
  KORVEL_TRY(c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    home = KORVEL_TRY(db::UserHomeOrg(ctx, tx, user_id));
    return Ok();
  }));
  if (home && *home == org.Text()) return Ok();
  return Fail(Refusef("an emergency key belongs to an Owner's home org (decision 207)"));
}

Result<EmergencyKey> RegisterEmergencyKey(Core& c, const Context& ctx, const OrgID& org,
                                          const PersonID& user_id, std::string_view set_id,
                                          std::span<const uint8_t> public_key,
                                          std::string_view actor) {
  if (public_key.size() != kPublicKeySize)
    return std::unexpected(Refusef("an emergency key is an Ed25519 public key (32 bytes)"));
  // Derived from the key itself; the caller's set id is only compared with it, and this value is
  // the one stored.
  std::string want = ceremony::SetID(ceremony::KeyKind::kEmergency, public_key);
  // The comparison is exact, so the right id in lower case is refused too.
  if (set_id != want)
    return std::unexpected(Refusef("the set id {} isn't this key's ({})", Quote(set_id), want));
  // Comes after the checks that need no database, so a malformed request costs no transaction.
  KORVEL_TRY(homeOwner(c, ctx, org, user_id));
  EmergencyKey out{.active = true};
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // Retiring comes before inserting, in the same transaction, so the person's old and new keys
    // are not both active. If the insert fails, as it does for a key already on record, the
    // retirement is undone and the old key stays active.
    std::vector<std::string> replaced =
        KORVEL_TRY(retireEmergencyKeys(ctx, tx, user_id, "replaced:" + want));
    db::InsertEmergencyKeyRow row = KORVEL_TRY(
        db::InsertEmergencyKey(ctx, tx,
                               {.org_id = org,
                                .user_id = user_id,
                                .set_id = want,
                                .public_key = Bytes(public_key.begin(), public_key.end()),
                                .made_by = std::string(actor)}));
    // Taken from the inserted row, so the caller sees the set id and time as stored.
    out.set_id = std::move(row.set_id);
    out.made_at = row.made_at;
    // The replaced list is empty for a first key; otherwise it holds the set ids retired above.
    Audit(ctx, tx, actor, "owner.emergency-key.new", user_id,
          newKeyDetail{.set_id = out.set_id, .replaced = std::move(replaced)});
    return Ok();
  }));
  return out;
}

Result<std::string> RetireEmergencyKey(Core& c, const Context& ctx, const OrgID& org,
                                       const PersonID& user_id, std::string_view actor) {
  std::string set;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    std::vector<std::string> sets = KORVEL_TRY(retireEmergencyKeys(ctx, tx, user_id, actor));
    // Failing here ends the transaction without an audit line, so cancelling twice leaves one
    // line, not two.
    if (sets.empty()) return Fail(Error::Wrap(kErrNotFound, "no active emergency key to cancel"));
    // Registration retires before it inserts, so one set id is expected here; the first is the one
    // audited and returned.
    set = sets.front();
    Audit(ctx, tx, actor, "owner.emergency-key.retire", user_id, setDetail{.set_id = set});
    return Ok();
  }));
  return set;
}

Result<std::vector<std::string>> retireEmergencyKeys(const Context& ctx, store::Tx& tx,
                                                     const PersonID& user_id,
                                                     std::string_view retired_by) {
  // The org comes from the transaction, so a caller can't retire keys in an org other than the one
  // it has open. The retired-by text is the actor for a cancellation and "replaced:" plus the new
  // set id for a replacement.
  return db::RetireEmergencyKeys(
      ctx, tx, {.org_id = tx.OrgID, .user_id = user_id, .retired_by = std::string(retired_by)});
}

Result<std::vector<EmergencyKey>> EmergencyKeys(Core& c, const Context& ctx, const OrgID& org,
                                                const std::optional<PersonID>& user_id) {
  std::vector<db::EmergencyKeyRow> rows;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // No person holds a key; the org's scope still opens as for a person.
    if (!user_id) return Ok();
    rows = KORVEL_TRY(db::ListEmergencyKeys(ctx, tx, {.org_id = org, .user_id = user_id->Text()}));
    return Ok();
  }));
  std::vector<EmergencyKey> out;
  out.reserve(rows.size());
  for (db::EmergencyKeyRow& r : rows) {
    // Derived from the two times and not stored: a key is active until it is either used or
    // retired.
    bool active = !r.used_at && !r.retired_at;
    // Missing texts become empty strings, which the record's omit list leaves out of the JSON.
    out.push_back({.set_id = std::move(r.set_id),
                   .made_at = r.made_at,
                   .used_at = r.used_at,
                   .used_for_kid = r.used_for_kid.value_or(""),
                   .retired_at = r.retired_at,
                   .retired_by = r.retired_by.value_or(""),
                   .active = active});
  }
  return out;
}

Result<std::string> RecoverOwnerDevice(Core& c, const Context& ctx, const OrgID& org,
                                       const PersonID& user_id, const KeyID& kid,
                                       std::span<const uint8_t> signature, std::string_view actor) {
  // Runs before the main transaction; a refusal here is returned as it is and not audited as a key
  // refusal.
  KORVEL_TRY(homeOwner(c, ctx, org, user_id));
  std::string set;
  std::optional<Error> keyErr;  // the refusal that is audited on its own
  Status st = c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // Both live outside the body because they are needed after a rollback. Clearing them at the
    // start keeps a repeated run of the body from seeing an earlier run's values.
    set.clear();
    keyErr.reset();
    db::OrgAndKid at{.org_id = org, .kid = std::string(kid)};
    // The device is read before the key. Refusals about the device leave keyErr empty, so they
    // write no refusal line and say nothing about the key.
    Result<db::RecoveryDeviceRow> dev = db::LockRecoveryDevice(ctx, tx, at);
    if (!dev) {
      if (Is(dev.error(), store::kErrNoRows))
        return Fail(Error::Wrap(
            kErrNotFound, fmt::format("admin device {} (it registers itself at sign-in)", kid)));
      return Fail(dev.error());
    }
    // Asked before the status, so the caller isn't told what state another person's device is in.
    if (dev->user_id != user_id.Text()) return Fail(Refusef("device {} is another person's", kid));
    if (dev->status != AdminDeviceStatus::kPending)
      return Fail(Refusef("device {} is {}, not waiting for an approval", kid, dev->status));
    // An expiry equal to the clock has already expired; a device without one doesn't expire here.
    if (dev->expires_at && *dev->expires_at <= Clock(c))
      return Fail(Refusef(
          "the request for device {} expired (24 h): sign in from it again to renew it", kid));

    Result<db::ActiveEmergencyKeyRow> key =
        db::LockActiveEmergencyKey(ctx, tx, {.org_id = org, .user_id = std::string(user_id)});
    if (!key) {
      if (!Is(key.error(), store::kErrNoRows)) return Fail(key.error());
      // The set is still empty at this point, so the refusal is audited with an empty set id.
      keyErr = Error::Wrap(kErrEmergencyKey,
                           "you have no active emergency key (it was used, cancelled or never "
                           "made)");
      return Fail(*keyErr);
    }
    // Kept before the signature is checked, so a refusal names the key that was tried.
    set = key->set_id;
    // The signed message is rebuilt from this org, device and set, so a signature made for another
    // device doesn't pass even with the right key.
    if (!validSignature(key->public_key, signature, ceremony::EmergencyMessage(org, kid, set))) {
      keyErr = Error::Wrap(
          kErrEmergencyKey,
          fmt::format("the parts don't make your active emergency key's signature for this "
                      "device (set {})",
                      set));
      return Fail(*keyErr);
    }
    int64_t spent =
        KORVEL_TRY(db::SpendEmergencyKey(ctx, tx, {.org_id = org, .set_id = set, .kid = kid}));
    // A count other than 1 means the key stopped being active since it was read; failing rolls
    // everything back.
    if (spent != 1) return Fail(Refusef("the emergency key was used or cancelled meanwhile"));
    int64_t approved = KORVEL_TRY(db::ApproveRecoveredDevice(
        ctx, tx, {.org_id = org, .kid = kid, .approved_by = "owner-emergency:" + set}));
    // Spending and approving stand or fall together: if the device changed, the rollback also
    // gives the key back.
    if (approved != 1) return Fail(Refusef("device {} changed meanwhile", kid));
    Audit(ctx, tx, actor, "admin-device.recovered", kid,
          recoveredDetail{.user = std::string(user_id), .set_id = set});
    return Ok();
  });
  // Comparing the errors makes sure the key refusal is what ended the transaction; any other
  // failure goes to the plain return below.
  if (!st && keyErr && Is(st.error(), *keyErr)) {
    // The recovery rolled back; the refusal keeps its own line.
    Status logged = c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      Audit(ctx, tx, actor, "admin-device.recover-refused", kid,
            refusedDetail{.user = std::string(user_id), .set_id = set, .why = keyErr->text()});
      return Ok();
    });
    // When the refusal can't be recorded, the caller gets both errors.
    if (!logged) return std::unexpected(Error::Join({*keyErr, logged.error()}));
    // The error matches both kErrRefused and kErrEmergencyKey, so callers can test for the general
    // or the particular kind.
    return std::unexpected(Error::Typed("refused by policy: " + keyErr->text(), std::monostate{},
                                        {kErrRefused, *keyErr}));
  }
  if (!st) return std::unexpected(st.error());
  return set;
}

Result<bool> OwnerCredential(Core& c, const Context& ctx, const OrgID& org,
                             const std::optional<PersonID>& user_id,
                             std::span<const uint8_t> credential_id) {
  bool found = false;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    for (const db::ListOwnerCredentialsRow& r :
         KORVEL_TRY(db::ListOwnerCredentials(ctx, tx, org))) {
      // Without a person nothing matches. The byte comparison includes the length, so {1} doesn't
      // match a stored {1, 2}.
      if (user_id && r.user_id == user_id->Text() &&
          std::ranges::equal(r.credential_id, credential_id))
        found = true;
    }
    return Ok();
  }));
  return found;
}

void emergencyAlarm(Core& c, const Context& ctx, const OrgID& org, std::string_view kind,
                    std::string_view text) {
  // A dry run must not reach the integrations, so it stops before both calls.
  if (store::IsDryRun(ctx)) return;
  c.Integrations->Alarm(ctx, org, kind, text);
  // The notice goes out under a fixed kind; the caller's kind reaches the alarm only.
  c.Integrations->Notify(ctx, org, "admin-change", text);
}

}  // namespace korvel::core
