/*
 * Swaps an Owner's credential row for a new one, in two stages. Outside the swap's transaction,
 * RotateOwner parses the body, answers a replay, and has both the new credential's assertion and
 * the old credential's approval verified. Then, in one transaction under the owners' lock, it
 * reads the credential rows again, deletes the old one, inserts the new one and writes the audit
 * row. The sign counter returned by verifyNewCredential is carried into the inserted row.
 */
#include "signer/trust/rotate_owner.h"

#include "auth/passkey.h"
#include "base/json_impl.h"
#include "protocol/envelope.h"
#include "protocol/strict_json.h"
#include "signer/trust/owner_approval.h"
#include "store/conn.h"
#include "store/db/access.h"
#include "store/db/owner_credentials.h"
#include "store/db/signer.h"
#include "store/db/users.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(korvel::signer::OwnerRotate);

namespace korvel::signer {

namespace db = store::db;

namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// The audit row's detail. The credential ids are stored as hex, and new_ has its underscore
// because new is a keyword; the JSON key is "new".
struct RotateDetail {
  std::string approval;
  std::string hash;
  std::string old;
  std::string new_;
};
BOOST_DESCRIBE_STRUCT(RotateDetail, (), (approval, hash, old, new_))

Result<OwnerRotate> parseRotate(const std::optional<OrgID>& org, std::span<const uint8_t> body) {
  OwnerRotate r;
  KORVEL_TRY(protocol::DecodeStrict(body, kOwnerBodyLimit, &r));
  // The body must name the same org as the request, since the approval covers the body's hash and
  // the rows are later written under the request's org.
  if (r.pv != 1 || r.op != "owner-rotate" || !ids::TextIs(r.org, org) || r.user.empty() ||
      r.old_credential_id.empty() || r.new_credential_id.empty() || r.new_public_key.empty())
    return Fail("signer: malformed owner rotation");
  // Only the ids are compared here; a new id with any non-empty key gets through and has to be
  // proved by its assertion.
  if (r.old_credential_id == r.new_credential_id)
    return Fail(ownerRefuse("a rotation replaces the credential with another one"));
  return r;
}

// The new assertion's sign counter once it proves the new credential over
// the approval's own challenge.
Result<uint32_t> verifyNewCredential(const Service& s, const Context& ctx, const OwnerRotate& r,
                                     const auth::OwnerApproval& a, std::span<const uint8_t> asn) {
  // Keeps the lookup's own error, so that a refusal made inside the callback is returned as it is
  // and not wrapped in the text for a failed assertion.
  std::optional<Error> lookup_err;
  auth::CredentialLookup lookup =
      [&](std::span<const uint8_t> id) -> Result<std::optional<auth::Credential>> {
    auto fail = [&](Error e) -> Result<std::optional<auth::Credential>> {
      lookup_err = e;
      return Fail(std::move(e));
    };
    // Without this the assertion of some other credential would be checked against the key in the
    // body.
    if (!std::ranges::equal(id, r.new_credential_id))
      return fail(ownerRefuse("the new assertion isn't from the credential the rotation names"));
    std::optional<db::Passkey> pk;
    Status st = s.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
      auto row = db::GetPasskey(ctx, tx, r.new_credential_id);
      // No passkey row is fine: pk stays empty, the user handle too, and the credential is proved
      // against the public key from the body alone.
      if (!row && Is(row.error(), store::kErrNoRows)) return Ok();
      pk = KORVEL_TRY(std::move(row));
      return Ok();
    });
    if (!st) return fail(st.error());
    if (pk && pk->user_id != r.user)
      return fail(ownerRefuse("the new passkey belongs to another person"));
    // A stored count of 0: a credential new to the signer passes any counter.
    return auth::Credential{.ID = r.new_credential_id,
                            .PublicKey = r.new_public_key,
                            .SignCount = 0,
                            .UserID = r.user,
                            .UserHandle = pk && pk->user_handle ? *pk->user_handle : Bytes{}};
  };
  auth::RP rp = PasskeyRP(s.Cfg.RP);
  Digest challenge = auth::ApprovalChallenge(a);
  auto as = auth::VerifyAssertion(rp.id, rp.origins, asn, lookup, challenge);
  if (!as) {
    if (lookup_err) return Fail(*lookup_err);
    return Fail(ownerRefuse("the new credential's assertion: {}", as.error().text()));
  }
  // A valid signature isn't enough: the authenticator must also report that it verified the user.
  if (!as->UV) return Fail(ownerRefuse("user verification is required (the new credential)"));
  return as->NewCount;
}

}  // namespace

Result<RotateOwnerResp> RotateOwner(const Service& s, const Context& ctx,
                                    const RotateOwnerReq& req) {
  KORVEL_TRY(s.ready());
  OwnerRotate r = KORVEL_TRY(parseRotate(req.org, req.body));
  if (!req.owner || req.new_assertion.empty())
    return Fail(ownerRefuse(
        "a rotation needs the old credential's approval and the new credential's assertion"));
  const OrgID org = KORVEL_TRY(requestOrg(req.org));
  std::string hash = protocol::BodyHash(req.body);
  RotateOwnerResp resp{.user = r.user,
                       .old_credential_id = r.old_credential_id,
                       .new_credential_id = r.new_credential_id};

  // Looked up before any verification, because the first run has already deleted the old
  // credential's row. The id, user and public key of the stored row must all match the body;
  // otherwise the request goes on through the full checks.
  AlreadyDone done = KORVEL_TRY(alreadyDone(s, ctx, org, req.owner->id, hash, r.new_credential_id));
  if (done.used && done.row && done.row->user_id == r.user &&
      done.row->public_key == r.new_public_key) {
    resp.already = true;
    return resp;
  }

  uint32_t count = KORVEL_TRY(verifyNewCredential(s, ctx, r, *req.owner, req.new_assertion));
  std::string approver = KORVEL_TRY(verifyOwner(s, ctx, org, req.owner, req.body));
  // The approval may be valid and still come from a different Owner of the org, so the approver is
  // compared with the user in the body.
  if (approver != r.user) return Fail(ownerRefuse("an Owner rotates only their own credential"));

  KORVEL_TRY(s.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // Taken before the rows are read, so that the checks below still hold when the delete and
    // insert run.
    KORVEL_TRY(lockOwners(ctx, tx, org));
    std::vector<Bytes> ids =
        KORVEL_TRY(db::SignerUserOwnerCredentialIDs(ctx, tx, {.org_id = org, .user_id = r.user}));
    // No rows, two rows, or one row with another id are all refused, so the swap leaves the person
    // with exactly one credential in this org.
    if (ids.size() != 1 || ids[0] != r.old_credential_id)
      return Fail(ownerRefuse(
          "{} doesn't hold exactly the one Owner credential this rotation replaces (it changed "
          "meanwhile)",
          r.user));
    auto taken =
        db::SignerOwnerCredential(ctx, tx, {.org_id = org, .credential_id = r.new_credential_id});
    if (taken)
      return Fail(ownerRefuse("the new credential is already an Owner credential of this org"));
    // Here the missing row is the good outcome; any other error means the lookup itself failed and
    // must stop the swap.
    if (!Is(taken.error(), store::kErrNoRows)) return Fail(taken.error());
    KORVEL_TRY(db::SignerDeleteOwnerCredential(
        ctx, tx, {.org_id = org, .user_id = r.user, .credential_id = r.old_credential_id}));
    // The counter from the new assertion becomes the stored one, and bound_by names the approval:
    // a count of 7 under approval apr_rot is stored as 7 and "rotate:apr_rot".
    KORVEL_TRY(db::SignerInsertOwnerCredential(ctx, tx,
                                               {.org_id = org,
                                                .user_id = r.user,
                                                .credential_id = r.new_credential_id,
                                                .public_key = r.new_public_key,
                                                .sign_count = static_cast<int64_t>(count),
                                                .bound_by = "rotate:" + req.owner->id}));
    RotateDetail detail{.approval = req.owner->id,
                        .hash = hash,
                        .old = HexEncode(r.old_credential_id),
                        .new_ = HexEncode(r.new_credential_id)};
    // Returned as the transaction's result, so a failed audit insert also undoes the delete and
    // the insert above.
    return db::SignerInsertAudit(ctx, tx,
                                 {.org_id = org.Text(),
                                  .op = "RotateOwner",
                                  .key_ref = "",
                                  .purpose = "owner",
                                  .subject = r.user,
                                  .request_id = requestID(""),
                                  .detail = json::RawJson{json::Marshal(detail)}});
  }));
  return resp;
}

}  // namespace korvel::signer
