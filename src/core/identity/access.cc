/*
 * Turns the proof in a signed request into a Proof, and records the signing key with its replay
 * window. VerifyProof picks the OIDC or the passkey path by the request's auth kind; both tie the
 * proof to the request's nonce and end in a user id. Verification failures come back as policy
 * refusals, while a verifier that isn't built is a plain error. acceptKey is separate and works
 * wholly inside the caller's transaction.
 */
#include "core/identity/access.h"

#include <fmt/format.h>

#include <algorithm>

#include "auth/approval.h"
#include "auth/passkey.h"
#include "base/identity_key_state.h"
#include "base/proof_kind.h"
#include "core/core.h"
#include "core/service/errors.h"
#include "protocol/records.h"
#include "protocol/replay.h"
#include "protocol/verify.h"
#include "store/db/instance.h"
#include "store/db/users.h"
#include "store/store.h"

namespace korvel::core {
namespace db = store::db;

namespace {

// "refused by policy: <why>", keeping the failure's text as it reads.
Error refusedBy(const Error& why) { return Error::Wrap(kErrRefused, why.text()); }

std::string mfaList() {
  std::string out = "[";
  for (std::string_view m : kMFAMethods) {
    // The opening bracket already makes the size 1, so the first method gets no blank before it:
    // the result is "[hwk fido mfa]".
    if (out.size() > 1) out += ' ';
    out += m;
  }
  return out + "]";
}

Result<Proof> oidcProof(Core& c, const Context& ctx, std::string_view org, std::string_view nonce,
                        std::string_view token) {
  if (!c.Access.OIDC) return Fail(NewError("core: the OIDC verifier isn't built in this build"));
  Result<auth::OIDCClaims> claims =
      c.Access.OIDC->Verify(ctx, org, token, {.Nonce = std::string(nonce)});
  if (!claims) return Fail(refusedBy(claims.error()));
  // One listed method is enough: an AMR of "pwd" and "mfa" passes, "pwd" alone doesn't.
  bool mfa = std::ranges::any_of(claims->AMR, [](const std::string& m) {
    return std::ranges::find(kMFAMethods, m) != std::end(kMFAMethods);
  });
  if (!mfa)
    return Fail(Refusef(
        "an SSO token without a passkey must show MFA (amr {}); decision 185 moves tech connect to "
        "a passkey step-up",
        mfaList()));
  db::User person;
  KORVEL_TRY(c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    Result<db::User> u =
        db::GetUserByIdentity(ctx, tx, {.issuer = claims->Issuer, .subject = claims->Subject});
    // Only a missing row means the identity is unbound. Other store errors go on to the KORVEL_TRY
    // below and are returned as they are, so an outage doesn't tell the person to sign up.
    if (!u && Is(u.error(), store::kErrNoRows))
      return Fail(Refusef(
          "this SSO identity isn't bound to a person yet: sign up by invite, or sign in once with "
          "your passkey and SSO"));
    person = KORVEL_TRY(std::move(u));
    return Ok();
  }));
  Proof p{.UserID = person.id, .AMR = claims->AMR};
  // A person without a home org gets an empty home, so only the rules that name no home org are
  // kept for them.
  std::string home = person.home_org.value_or("");
  for (const auth::Rule& r : claims->Rules)
    if (r.home_org.empty() || r.home_org == home) p.Rules.push_back(r);
  // The roles are rebuilt from the kept rules, so a role that came only from another home's rule
  // is dropped. Two kept rules granting the same role add it once, in rule order.
  claims->Roles.clear();
  for (const auth::Rule& r : p.Rules)
    if (r.role && std::ranges::find(claims->Roles, *r.role) == claims->Roles.end())
      claims->Roles.push_back(*r.role);
  // The claims are moved last, because the AMR copy and the rule loops above still read them.
  p.OIDC = std::move(*claims);
  return p;
}

Result<Proof> passkeyProof(Core& c, const Context& ctx, std::string_view org,
                           std::string_view nonce, const json::RawJson& assertion) {
  // The challenge is derived from the request's nonce, so an assertion made for another request
  // doesn't verify here.
  Result<Bytes> challenge = auth::RequestChallenge(nonce);
  if (!challenge) return Fail(refusedBy(challenge.error()));
  if (!c.Access.Passkeys)
    return Fail(NewError("core: the passkey store isn't built in this build"));
  Result<std::string> user =
      c.Access.Passkeys->VerifyAssertion(ctx, org, AsBytes(assertion.text), *challenge);
  if (!user) return Fail(refusedBy(user.error()));
  // The methods are fixed text, not read from the assertion; Rules and OIDC stay empty on this
  // path.
  return Proof{.UserID = *user, .AMR = {"hwk", "user-verified"}};
}

}  // namespace

Status acceptKey(const Context& ctx, store::Tx& tx, const protocol::Verified& req,
                 std::optional<IdentityKeyKind> kind) {
  const std::string& kid = req.Env.kid;
  // The insert comes before the lock so that a first-time key has a counter row to lock. No kind
  // is stored as an empty text, which storedKeyKind reads back as none.
  KORVEL_TRY(
      db::InsertIdentityKeyIfAbsent(ctx, tx,
                                    {.kid = kid,
                                     .alg = req.Key.Alg,
                                     .pub = req.Key.Raw,
                                     .kind = kind ? std::string(Text(*kind)) : std::string()}));
  // The row stays locked until the caller's transaction ends, so two requests signed by one key
  // can't both judge their counters against the same old window.
  db::LockIdentityKeyCounterRow row =
      KORVEL_TRY(db::LockIdentityKeyCounter(ctx, tx, NamedKey(kid)));
  // The status is checked before the counter, so a key that isn't active is refused for its status
  // and its window doesn't move.
  if (row.status != IdentityKeyStatus::kActive)
    return Fail(Refusef("this key is {}", Text(row.status)));
  // The columns are signed; the bitmap's bits are kept as they are.
  protocol::Counter stored{.hwm = static_cast<uint64_t>(row.ctr_hwm),
                           .bitmap = static_cast<uint64_t>(row.ctr_bitmap)};
  // A replayed counter returns here, before the new window is stored.
  protocol::Counter next = KORVEL_TRY(stored.Accept(req.Common.ctr, req.Common.nonce));
  return db::SetIdentityKeyCounter(ctx, tx,
                                   {.kid = kid,
                                    .ctr_hwm = static_cast<int64_t>(next.hwm),
                                    .ctr_bitmap = static_cast<int64_t>(next.bitmap)});
}

Result<Proof> VerifyProof(Core& c, const Context& ctx, const NamedOrg& org, std::string_view nonce,
                          const protocol::UserAuth& auth) {
  Result<ProofKind> kind = ParseEnum<ProofKind>(auth.kind);
  if (!kind) return Fail(Refusef("auth kind must be oidc or passkey"));
  switch (*kind) {
    case ProofKind::kOidc:
      return oidcProof(c, ctx, org.Text(), nonce, auth.id_token);
    case ProofKind::kPasskey:
      return passkeyProof(c, ctx, org.Text(), nonce, auth.assertion);
  }
  // Both kinds return inside the switch; this covers an enum value without a case, so that a kind
  // added later is refused until it gets one.
  return Fail(Refusef("auth kind must be oidc or passkey"));
}

}  // namespace korvel::core
