/*
 * Binds a passkey as an Owner credential of an org. The body is parsed strictly, then a repeat of
 * a finished binding is answered from the stored row. Otherwise the binding is authorised by an
 * existing Owner's approval or, while the org has no Owner, by the first-Owner rules. The insert
 * runs in a transaction that takes the owner lock and recounts the Owners, and the audit entry is
 * written after it.
 */
#include "signer/trust/bind_owner.h"

#include <chrono>

#include "base/gotext.h"
#include "base/json_impl.h"
#include "protocol/envelope.h"
#include "protocol/strict_json.h"
#include "signer/trust/owner_approval.h"
#include "store/db/access.h"
#include "store/db/owner_credentials.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(korvel::signer::OwnerBind);

namespace korvel::signer {

namespace db = store::db;

namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

constexpr auto kFirstOwnerWindow = std::chrono::minutes(15);

struct BindDetail {
  std::string approval;
  std::string hash;
  std::string by;
};
BOOST_DESCRIBE_STRUCT(BindDetail, (), (approval, hash, by))

Result<OwnerBind> parseBind(const std::optional<OrgID>& org, std::span<const uint8_t> body) {
  OwnerBind b;
  KORVEL_TRY(protocol::DecodeStrict(body, kOwnerBodyLimit, &b));
  // The org in the body must equal the request's, so a body made for one org is refused under
  // another.
  if (b.pv != 1 || !ids::TextIs(b.org, org) || b.user.empty() || b.credential_id.empty() ||
      b.public_key.empty())
    return Fail("signer: malformed owner binding");
  return b;
}

}  // namespace

Result<BindOwnerResp> BindOwner(const Service& s, const Context& ctx, const BindOwnerReq& req) {
  KORVEL_TRY(s.ready());
  OwnerBind b = KORVEL_TRY(parseBind(req.org, req.body));
  const OrgID org = KORVEL_TRY(requestOrg(req.org));
  int64_t owners = KORVEL_TRY(countOwners(s, ctx, org));
  std::string hash = protocol::BodyHash(req.body);

  // Runs before verifyOwner so that a retry with a spent approval gets the first answer again,
  // without a second row or audit entry. A different user or public key falls through to
  // verification.
  if (owners > 0 && req.owner) {
    AlreadyDone done = KORVEL_TRY(alreadyDone(s, ctx, org, req.owner->id, hash, b.credential_id));
    if (done.used && done.row && done.row->user_id == b.user &&
        done.row->public_key == b.public_key)
      return BindOwnerResp{
          .user = b.user, .admin_kid = b.admin_kid, .bound_by = done.row->bound_by};
  }

  std::string bound_by;
  if (owners > 0) {
    std::string approver = KORVEL_TRY(verifyOwner(s, ctx, org, req.owner, req.body));
    bound_by = "owner:" + approver;
  } else if (req.owner) {
    return Fail(ownerRefuse("the org has no Owner to approve this binding"));
  } else if (b.admin_kid.empty()) {
    return Fail(ownerRefuse("an org's first Owner binding names the sign-up device"));
  } else {
    bound_by = "first-owner";
  }

  KORVEL_TRY(s.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    KORVEL_TRY(lockOwners(ctx, tx, org));
    int64_t now_owners = KORVEL_TRY(db::SignerCountOwnerCredentials(ctx, tx, org));
    // The first count was taken outside the lock and chose the authorisation path, so only a
    // change between none and some matters: 0 then 1 is refused, 1 then 2 goes on.
    if ((owners == 0) != (now_owners == 0))
      return Fail(ownerRefuse("the org's Owners changed while binding: try again"));
    if (owners == 0) {
      std::optional<double> age = KORVEL_TRY(db::SignerAnchorAgeSeconds(ctx, tx, org));
      if (!age) return Fail(ownerRefuse("the org has no anchor key"));
      // The limit itself still passes: an age of exactly 900 seconds is accepted, 901 is not.
      if (*age > std::chrono::duration<double>(kFirstOwnerWindow).count())
        return Fail(ownerRefuse(
            "the org's first Owner can only be bound within {} of its creation (decision 210)",
            FormatDuration(kFirstOwnerWindow)));
    }
    return db::SignerInsertOwnerCredential(ctx, tx,
                                           {.org_id = org,
                                            .user_id = b.user,
                                            .credential_id = b.credential_id,
                                            .public_key = b.public_key,
                                            .sign_count = 0,
                                            .bound_by = bound_by});
  }));

  // A first Owner has no approval, so its id is recorded as an empty string.
  BindDetail detail{.approval = req.owner ? req.owner->id : "", .hash = hash, .by = bound_by};
  KORVEL_TRY(s.audit(ctx, org, "BindOwner", "", "owner", b.user, requestID(""),
                     json::RawJson{json::Marshal(detail)}));
  return BindOwnerResp{.user = b.user, .admin_kid = b.admin_kid, .bound_by = bound_by};
}

}  // namespace korvel::signer
