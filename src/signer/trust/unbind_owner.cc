/*
 * Removes all of one Owner's credentials in an org on the approval of a different Owner. The
 * request body is parsed first and its hash compared with earlier uses of the approval, so that a
 * repeat of a finished removal gets an answer instead of a refusal. Otherwise the approval is
 * verified, and a locked transaction checks the approver again before deleting. The removal is
 * then written to the audit.
 */
#include "signer/trust/unbind_owner.h"

#include "base/json_impl.h"
#include "protocol/envelope.h"
#include "protocol/strict_json.h"
#include "signer/trust/owner_approval.h"
#include "store/db/owner_credentials.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(korvel::signer::OwnerUnbind);

namespace korvel::signer {

namespace db = store::db;

namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

struct UnbindDetail {
  std::string approval;
  std::string hash;
  std::string by;
  int64_t removed = 0;
};
BOOST_DESCRIBE_STRUCT(UnbindDetail, (), (approval, hash, by, removed))

Result<OwnerUnbind> parseUnbind(const std::optional<OrgID>& org, std::span<const uint8_t> body) {
  OwnerUnbind u;
  KORVEL_TRY(protocol::DecodeStrict(body, kOwnerBodyLimit, &u));
  // The body names its own org, which must match the request's, so a removal approved for one org
  // can't be sent for another.
  if (u.pv != 1 || u.op != "owner-unbind" || !ids::TextIs(u.org, org) || u.user.empty())
    return Fail("signer: malformed owner removal");
  return u;
}

}  // namespace

Result<UnbindOwnerResp> UnbindOwner(const Service& s, const Context& ctx,
                                    const UnbindOwnerReq& req) {
  KORVEL_TRY(s.ready());
  OwnerUnbind u = KORVEL_TRY(parseUnbind(req.org, req.body));
  if (!req.owner)
    return Fail(ownerRefuse("an Owner's removal needs another Owner's passkey approval"));
  const OrgID org = KORVEL_TRY(requestOrg(req.org));
  std::string hash = protocol::BodyHash(req.body);

  // This comes before verifyOwner, which refuses an approval already used for the same body. If
  // the user still holds credentials, the request goes on to the full check.
  AlreadyDone done = KORVEL_TRY(alreadyDone(s, ctx, org, req.owner->id, hash, std::nullopt));
  if (done.used) {
    std::vector<Bytes> left;
    KORVEL_TRY(s.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      left =
          KORVEL_TRY(db::SignerUserOwnerCredentialIDs(ctx, tx, {.org_id = org, .user_id = u.user}));
      return Ok();
    }));
    if (left.empty()) return UnbindOwnerResp{.user = u.user, .removed_by = "already", .removed = 0};
  }

  std::string approver = KORVEL_TRY(verifyOwner(s, ctx, org, req.owner, req.body));
  if (approver == u.user)
    return Fail(ownerRefuse(
        "another Owner approves an Owner's removal, not the Owner themselves (decision 206)"));

  int64_t removed = 0;
  KORVEL_TRY(s.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // The lock must be taken before the approver's credentials are read. If A removes B while B
    // removes A, the second to get the lock finds its approver without credentials and fails.
    KORVEL_TRY(lockOwners(ctx, tx, org));
    std::vector<Bytes> theirs =
        KORVEL_TRY(db::SignerUserOwnerCredentialIDs(ctx, tx, {.org_id = org, .user_id = approver}));
    if (theirs.empty())
      return Fail(ownerRefuse(
          "the approving Owner was removed meanwhile: the org keeps its last Owner (decision "
          "206)"));
    removed = KORVEL_TRY(
        db::SignerDeleteUserOwnerCredentials(ctx, tx, {.org_id = org, .user_id = u.user}));
    // Deleting nothing counts as a refusal, so the audit never records a removal of 0 credentials.
    if (removed == 0) return Fail(ownerRefuse("{} holds no Owner credential in this org", u.user));
    return Ok();
  }));

  std::string by = "owner:" + approver;
  UnbindDetail detail{.approval = req.owner->id, .hash = hash, .by = by, .removed = removed};
  KORVEL_TRY(s.audit(ctx, org, "UnbindOwner", "", "owner", u.user, requestID(""),
                     json::RawJson{json::Marshal(detail)}));
  return UnbindOwnerResp{.user = u.user, .removed_by = by, .removed = removed};
}

}  // namespace korvel::signer
