/*
 * Removes an Owner in two steps. The request checks the caller's role and that another Owner
 * remains, then files the removal with the credential ids held at that time. The finish has the
 * signer unbind the Owner first, then clears the person's passkeys, sessions, devices, role and
 * emergency keys in one org transaction that also marks the approval used. Alarms about cancelled
 * emergency keys go out only after that transaction has succeeded.
 */
#include "core/access/owner_unbind.h"

#include <fmt/format.h>

#include <utility>

#include "base/ids.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "core/access/owner_change.h"
#include "core/core.h"
#include "core/identity/actor_role.h"
#include "core/people/apikeys.h"
#include "core/people/emergency.h"
#include "core/registry/approval.h"
#include "core/service/audit.h"
#include "signer/rpc/client.h"
#include "signer/trust/owner_change_records.h"
#include "store/db/access.h"
#include "store/db/owner.h"
#include "store/db/users.h"
#include "store/store.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(korvel::signer::UnbindOwnerReq);
KORVEL_JSON_LOCAL(korvel::signer::UnbindOwnerResp);

namespace korvel::core {
namespace db = store::db;

namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// Detail of the "owner.unbind" audit line. credentials is the signer's count of what it removed,
// while passkeys_deleted counts control's own rows, so the two may differ.
struct unbindAudit {
  std::string approval;
  std::string by;
  int64_t credentials = 0;
  int64_t passkeys_deleted = 0;
  int64_t sessions_revoked = 0;
  int64_t devices_revoked = 0;
  int64_t approvals_denied = 0;
};
BOOST_DESCRIBE_STRUCT(unbindAudit, (),
                      (approval, by, credentials, passkeys_deleted, sessions_revoked,
                       devices_revoked, approvals_denied))

struct retireAudit {
  std::string set_id;
  std::string retired_by;
};
BOOST_DESCRIBE_STRUCT(retireAudit, (), (set_id, retired_by))

}  // namespace

// Gives an empty list, not an error, when the person has no Owner credential in the org. The
// request calls it to record the ids, the finish to see what is still held.
Result<std::vector<Bytes>> ownerCreds(Core& c, const Context& ctx, const OrgID& org,
                                      const PersonID& user) {
  auto rows = KORVEL_TRY(listOwners(c, ctx, org));
  std::vector<Bytes> ids;
  for (auto& row : rows)
    if (row.user_id == user.Text()) ids.push_back(std::move(row.credential_id));
  return ids;
}

namespace owner_unbind {

// Refuses a caller whose role isn't an Owner's or the operator's.
Status mayRemoveOwner(const Context& ctx) {
  // A context that carries no role passes; only a role that is present and is neither Owner nor
  // operator is refused.
  if (const CallerRole* role = ActorRole(ctx); role && !role->OwnerOrOperator())
    return Fail(Refusef("only an Owner removes an Owner (decision 206)"));
  return Ok();
}

// Takes the person as text, because one caller passes what was typed, which need not be a valid
// id.
Error notAnOwner(std::string_view user, const OrgID& org) {
  return Error::Wrap(kErrNotFound, fmt::format("{} isn't an Owner of {}", user, org));
}

}  // namespace owner_unbind

// The role is checked first, so a caller who may not remove Owners gets that refusal whether or
// not the typed person exists.
Error OwnerUnbindNotFound(const Context& ctx, std::string_view person_as_typed, const OrgID& org) {
  if (Status st = owner_unbind::mayRemoveOwner(ctx); !st) return st.error();
  return owner_unbind::notAnOwner(person_as_typed, org);
}

Result<PendingBind> RequestOwnerUnbind(Core& c, const Context& ctx, const OrgID& org,
                                       const PersonID& user, std::string_view actor) {
  KORVEL_TRY(owner_unbind::mayRemoveOwner(ctx));
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    db::OwnerRoleCountRow n =
        KORVEL_TRY(db::OwnerRoleCount(ctx, tx, {.org_id = org, .user_id = user}));
    // The order picks the message: a person without the Owner role is reported as not found even
    // if the org has no other Owner. With mine at 1 and others at 0 the removal is refused as the
    // last Owner's.
    if (n.mine == 0) return Fail(owner_unbind::notAnOwner(user, org));
    if (n.others == 0) return Fail(Refusef("the org's last Owner can't be removed (decision 206)"));
    return Ok();
  }));
  // Recorded now because the signer deletes these credentials during the finish, after which a
  // repeated finish could no longer look them up.
  std::vector<Bytes> creds = KORVEL_TRY(ownerCreds(c, ctx, org, user));
  ownerBindSubject subject{.purpose = "owner-unbind",
                           .body = signer::OwnerUnbindBody(org, user),
                           .user = std::string(user),
                           .creds = std::move(creds)};
  return fileOwnerChange(
      c, ctx, org, actor, subject, nullptr, [&](const std::string& id) -> std::vector<std::string> {
        return {fmt::format("another Owner (not {}): korvel approval approve --org {} --id {} "
                            "--assertion <passkey assertion over the challenge>",
                            user, org, id),
                fmt::format("korvel owner unbind --org {} --approval {}", org, id)};
      });
}

Answered<UnbindResult> FinishOwnerUnbind(Core& c, const Context& ctx, const OrgID& org,
                                         std::string_view approval_id, std::string_view actor) {
  Answered<UnbindResult> out;
  // Called only before the signer's answer is copied into out, so the answer that goes with these
  // errors is empty.
  auto failed = [&](Error e) {
    out.err = Fail(std::move(e));
    return std::move(out);
  };
  std::string id(approval_id);
  auto change = readOwnerChange(c, ctx, org, id, "owner-unbind", "removal");
  if (!change) return failed(change.error());
  const ownerBindSubject& subject = change->subject;
  auto loaded = loadOwnerApproval(change->row);
  if (!loaded) return failed(loaded.error());

  // The ids held now, then those recorded when the removal was asked: a
  // credential the signer already deleted in an earlier try is still named.
  Result<PersonID> owner = ids::Known<PersonID>("person id", subject.user);
  // The user was read back from stored JSON as plain text, so it is turned into a typed id before
  // the lookup; a failure ends the finish with nothing changed.
  if (!owner) return failed(owner.error());
  // Has to run before the signer call, which removes the very credentials listed here.
  auto now_held = ownerCreds(c, ctx, org, *owner);
  if (!now_held) return failed(now_held.error());
  std::vector<std::string> ids;
  // The two lists are joined without removing duplicates: A held now with A and B recorded gives
  // A, A, B.
  for (const Bytes& b : *now_held) ids.push_back(HexEncode(b));
  for (const Bytes& b : subject.creds) ids.push_back(HexEncode(b));

  signer::UnbindOwnerResp resp;
  // Control's rows are touched only once this succeeds. If the transaction below then fails, the
  // approval is still unused and the same finish can be called again.
  if (Status st =
          callSigner(c, ctx, "UnbindOwner",
                     signer::UnbindOwnerReq{
                         .org = org, .body = subject.body, .owner = std::move(loaded->approval)},
                     &resp);
      !st)
    return failed(st.error());
  UnbindResult& r = out.answer;
  // The cleanup works on the person the signer names as unbound, not on the one in the stored
  // subject.
  r.user = resp.user;
  r.removed_by = resp.removed_by;
  r.removed = resp.removed;

  // Declared outside the transaction because the alarms need the set ids after it has ended.
  std::vector<std::string> retired;
  out.err = c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    r.passkeys_deleted =
        KORVEL_TRY(db::DeletePasskeysAmong(ctx, tx, {.user_id = r.user, .credential_ids = ids}));
    r.sessions_revoked = KORVEL_TRY(db::RevokeUserSessions(ctx, tx, r.user));
    // Leaves this removal's own approval out of the denial, since it is marked used further down.
    r.approvals_denied = KORVEL_TRY(db::DenyOwnerApprovals(
        ctx, tx, {.org_id = org, .user_id = r.user, .keep = id, .decided_by = std::string(actor)}));
    r.devices_revoked =
        KORVEL_TRY(db::RevokeUserAdminDevices(ctx, tx, {.org_id = org, .user_id = r.user}));
    KORVEL_TRY(db::DeleteRoleBinding(
        ctx, tx, {.org_id = org, .user_id = r.user, .role = Role::kOwner, .source = "direct"}));
    KORVEL_TRY(keysFollowCreators(ctx, tx, actor, "an Owner was unbound"));
    // For approval id X this reads "owner-unbind:X"; the same text goes to the key retirement and
    // its audit lines, so both lead back to the approval.
    std::string by = "owner-unbind:" + id;
    // The person is the one the signer unbound, an id of this system's.
    retired = KORVEL_TRY(retireEmergencyKeys(
        ctx, tx, KORVEL_TRY(korvel::ids::Known<PersonID>("person id", r.user)), by));
    // Writes one audit line per cancelled set, and none if the person had no emergency key to
    // retire.
    for (const std::string& set : retired)
      Audit(ctx, tx, actor, "owner.emergency-key.retire", r.user,
            retireAudit{.set_id = set, .retired_by = by});
    // In the same transaction as the whole cleanup, so a used approval means that the cleanup was
    // stored too.
    KORVEL_TRY(db::MarkApprovalUsed(ctx, tx, {.org_id = org, .id = id}));
    Audit(ctx, tx, actor, "owner.unbind", r.user,
          unbindAudit{.approval = id,
                      .by = r.removed_by,
                      .credentials = r.removed,
                      .passkeys_deleted = r.passkeys_deleted,
                      .sessions_revoked = r.sessions_revoked,
                      .devices_revoked = r.devices_revoked,
                      .approvals_denied = r.approvals_denied});
    return Ok();
  });
  // All four counts come from the single failed transaction, so all are reset; user, removed_by
  // and removed stay, as they report what the signer did. Returning here also skips the alarms,
  // since no retirement was stored.
  if (!out.err) {
    r.passkeys_deleted = r.sessions_revoked = r.devices_revoked = r.approvals_denied = 0;
    return out;
  }
  for (const std::string& set : retired)
    emergencyAlarm(c, ctx, org, "owner-emergency-key",
                   fmt::format("{} removed Owner {}, which cancelled their emergency key (set {})",
                               actor, r.user, set));
  return out;
}

}  // namespace korvel::core
