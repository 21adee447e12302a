/*
 * Replaces an Owner's passkey in two steps. The request checks that the caller is the Owner, holds
 * one Owner credential and owns the new passkey, then files a body naming both credentials and the
 * new public key. The finish reloads that approval, lets the signer swap the credential, and
 * cleans up in two transactions: the person's rows, then the org's. The approval is marked used
 * only in the last one, so a finish that failed earlier can be repeated with the same id.
 */
#include "core/access/owner_rotate.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "base/ids.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "core/access/owner_change.h"
#include "core/core.h"
#include "core/identity/actor_role.h"
#include "core/people/session_length.h"
#include "core/registry/approval.h"
#include "core/service/audit.h"
#include "signer/rpc/client.h"
#include "signer/trust/owner_change_records.h"
#include "store/db/access.h"
#include "store/db/owner.h"
#include "store/db/passkeys.h"
#include "store/db/users.h"
#include "store/store.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(korvel::signer::OwnerRotate);
KORVEL_JSON_LOCAL(korvel::signer::RotateOwnerReq);
KORVEL_JSON_LOCAL(korvel::signer::RotateOwnerResp);

namespace korvel::core {
namespace db = store::db;

namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// Detail of the "owner.rotate" audit line; the credential ids are written as hex text and the
// counts are copied from the result.
struct rotateAudit {
  std::string approval;
  std::string old;
  std::string new_;
  int64_t devices_revoked = 0;
  int64_t sessions_revoked = 0;
  int64_t approvals_denied = 0;
  bool already = false;
};
BOOST_DESCRIBE_STRUCT(rotateAudit, (),
                      (approval, old, new_, devices_revoked, sessions_revoked, approvals_denied,
                       already))

Error noPasskey() {
  // Shared by the first lookup and the gate, so a passkey missing at either moment gives the same
  // not-found error.
  return Error::Wrap(kErrNotFound,
                     "no passkey with that credential id (register it first: korvel user "
                     "add-device)");
}

// A context without a role passes; both callers also compare the actor with the person's id, so
// this only narrows who gets through.
bool ownerRole(const Context& ctx) {
  const CallerRole* role = ActorRole(ctx);
  return !role || role->Is(Role::kOwner);
}

}  // namespace

Result<PendingBind> RequestOwnerRotate(Core& c, const Context& ctx, const OrgID& org,
                                       const std::optional<PersonID>& person,
                                       std::string_view actor, const Bytes& new_credential_id) {
  // The person is tested before it is dereferenced. For a person with id P the actor must be
  // exactly "user:P".
  if (!ownerRole(ctx) || !person || actor != "user:" + person->Text())
    return Fail(Refusef(
        "an Owner rotates only their own Owner passkey, from their own session (decision 468)"));
  const std::string& user = person->Text();
  auto owners = KORVEL_TRY(listOwners(c, ctx, org));
  std::vector<Bytes> theirs;
  for (auto& row : owners)
    if (row.user_id == user) theirs.push_back(std::move(row.credential_id));
  // The body names a single old credential, so holding none is refused just as holding two is.
  if (theirs.size() != 1)
    return Fail(Refusef(
        "{} holds {} Owner credentials in {}; a rotation replaces exactly one (decision 466)", user,
        theirs.size(), org));
  const Bytes& old = theirs[0];
  if (new_credential_id == old)
    return Fail(
        Refusef("that passkey is already your Owner passkey: register a new one first (korvel user "
                "add-device)"));

  db::Passkey pk;
  KORVEL_TRY(c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    auto got = db::GetPasskey(ctx, tx, new_credential_id);
    // Only the no-rows error becomes the not-found text; any other store error passes on unchanged
    // through the line below.
    if (!got && Is(got.error(), store::kErrNoRows)) return Fail(noPasskey());
    pk = KORVEL_TRY(std::move(got));
    return Ok();
  }));
  if (pk.user_id != user) return Fail(Refusef("that passkey belongs to another person"));

  // The public key is part of what gets approved, so the approval covers this key and not just the
  // credential id.
  Bytes body = signer::OwnerRotateBody({.org = std::string(org),
                                        .user = user,
                                        .old_credential_id = old,
                                        .new_credential_id = new_credential_id,
                                        .new_public_key = pk.public_key});
  // The passkey read above is held with a share lock while the approval is
  // stored, so the body names the key the passkey still has.
  ApprovalGate same = [&](const Context& gctx, store::Tx& tx) -> Status {
    auto got = db::SharePasskey(gctx, tx, new_credential_id);
    if (!got && Is(got.error(), store::kErrNoRows)) return Fail(noPasskey());
    db::SharePasskeyRow now = KORVEL_TRY(std::move(got));
    // Compares with the first read, which ran in an earlier transaction: a new owner or key since
    // then would make the body stale.
    if (now.user_id != pk.user_id || now.public_key != pk.public_key)
      return Fail(Refusef("that passkey changed while the rotation was asked: ask again"));
    return Ok();
  };
  // The gate and the command builder capture locals by reference, so they must not be kept beyond
  // this call.
  return fileOwnerChange(
      c, ctx, org, actor, {.purpose = "owner-rotate", .body = body, .user = user}, same,
      [&](const std::string& id) -> std::vector<std::string> {
        return {fmt::format("your current Owner passkey: korvel approval approve --org {} --id "
                            "{} --assertion <assertion over the challenge>",
                            org, id),
                fmt::format("your new passkey, over the same challenge: korvel owner rotate "
                            "--org {} --approval {} --new-assertion <assertion>",
                            org, id)};
      });
}

Answered<RotateResult> FinishOwnerRotate(Core& c, const Context& ctx, const OrgID& org,
                                         const RotateFinish& finish, std::string_view session_token,
                                         const std::optional<KeyID>& device_kid,
                                         std::string_view actor) {
  const std::string_view approval_id = finish.approval_id, new_assertion = finish.new_assertion;
  Answered<RotateResult> out;
  // Used only until the signer has answered, so the answer returned with these errors is still
  // empty. Later failures set out.err directly and keep the answer.
  auto failed = [&](Error e) {
    out.err = Fail(std::move(e));
    return std::move(out);
  };
  std::string id(approval_id);
  auto change = readOwnerChange(c, ctx, org, id, "owner-rotate", "rotation");
  if (!change) return failed(change.error());
  const ownerBindSubject& subject = change->subject;
  // The Owner is taken from the stored subject, so this check has to follow the read of the
  // approval.
  if (!ownerRole(ctx) || actor != "user:" + subject.user)
    return failed(Refusef("an Owner finishes only their own rotation, from their own session"));
  auto loaded = loadOwnerApproval(change->row);
  if (!loaded) return failed(loaded.error());
  signer::OwnerRotate body;
  // The new credential id comes from the approved body, not from the caller of the finish.
  if (Status st = json::Unmarshal(AsText(subject.body), &body); !st)
    return failed(Error::Wrapped(
        fmt::format("approval {}: the rotation body doesn't parse: {}", id, st.error().text()),
        st.error()));

  bool held = false;
  // Time passes between request and finish, so the passkey may be gone by now. This must come
  // before the signer call, because no transaction here can take the signer's swap back.
  Status checked = c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    held = KORVEL_TRY(db::PasskeyHeld(
        ctx, tx, {.credential_id = body.new_credential_id, .user_id = subject.user}));
    return Ok();
  });
  if (!checked) return failed(checked.error());
  if (!held)
    return failed(Refusef(
        "the new passkey of rotation {} is no longer registered to {}: register one again (korvel "
        "user add-device) and ask a new rotation",
        id, subject.user));

  signer::RotateOwnerResp resp;
  // The turning point: an error up to here leaves control's rows as they were, while one after it
  // is returned beside the signer's answer.
  if (Status st = callSigner(c, ctx, "RotateOwner",
                             signer::RotateOwnerReq{.org = org,
                                                    .body = subject.body,
                                                    .owner = std::move(loaded->approval),
                                                    .new_assertion = ToBytes(new_assertion)},
                             &resp);
      !st)
    return failed(st.error());
  RotateResult& r = out.answer;
  r.user = resp.user;
  r.old_credential_id = resp.old_credential_id;
  r.new_credential_id = resp.new_credential_id;
  // When the signer had already made this rotation, the cleanup below still runs, which is how a
  // finish that broke off gets completed.
  r.already = resp.already;

  // The person's own rows first, then the org's: two transactions, in
  // this order, and a failure of the first ends the finish.
  Status own = c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    // Deleting no row isn't an error: when a repeated finish finds the old passkey already gone,
    // the count is 0 and the flag false.
    r.old_passkey_deleted =
        KORVEL_TRY(db::DeleteUserPasskey(
            ctx, tx, {.credential_id = r.old_credential_id, .user_id = r.user})) > 0;
    // Spares the session that the finish is called from.
    r.sessions_revoked = KORVEL_TRY(
        db::RevokeOtherSessions(ctx, tx, {.user_id = r.user, .keep = SessionID(session_token)}));
    return Ok();
  });
  // Both values were set inside the failed transaction, so they are reset. The org's transaction
  // is skipped and the approval stays unused, ready for another try.
  if (!own) {
    r.old_passkey_deleted = false;
    r.sessions_revoked = 0;
    out.err = std::move(own);
    return out;
  }
  out.err = c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    r.devices_revoked = KORVEL_TRY(db::RevokeOtherAdminDevices(
        ctx, tx, {.org_id = org, .user_id = r.user, .kid = device_kid}));
    // This rotation's own approval is exempt from the denial, since it is marked used just below.
    r.approvals_denied = KORVEL_TRY(db::DenyOwnerApprovals(
        ctx, tx, {.org_id = org, .user_id = r.user, .keep = id, .decided_by = std::string(actor)}));
    // Shares the transaction with the revocations and the audit line, so the approval can't end up
    // used without them.
    KORVEL_TRY(db::MarkApprovalUsed(ctx, tx, {.org_id = org, .id = id}));
    Audit(ctx, tx, actor, "owner.rotate", r.user,
          rotateAudit{.approval = id,
                      .old = HexEncode(r.old_credential_id),
                      .new_ = HexEncode(r.new_credential_id),
                      .devices_revoked = r.devices_revoked,
                      .sessions_revoked = r.sessions_revoked,
                      .approvals_denied = r.approvals_denied,
                      .already = r.already});
    return Ok();
  });
  // Only the org's counts are reset; the deleted passkey and the revoked sessions belong to the
  // first transaction, which has already succeeded.
  if (!out.err) r.devices_revoked = r.approvals_denied = 0;
  return out;
}

}  // namespace korvel::core
