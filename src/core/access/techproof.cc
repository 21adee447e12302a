/*
 * Runs the tech connect step-up in order: the passkey proof is verified, the proved person's home
 * org is read, and the SSO re-check supplies the roles and rules put on the returned proof. Some
 * refusals of that re-check are rewrapped as SSORequired, with the providers gathered in a further
 * transaction; other errors go back unchanged.
 */
#include "core/access/techproof.h"

#include <utility>

#include "auth/oidc.h"
#include "base/json.h"
#include "base/proof_kind.h"
#include "core/core.h"
#include "core/identity/carried.h"
#include "core/identity/homeof.h"
#include "core/identity/people.h"
#include "core/org/homenotice.h"
#include "core/org/orgs.h"
#include "core/people/sso_roles.h"
#include "core/service/errors.h"
#include "protocol/records.h"
#include "store/db/models_people.h"
#include "store/db/users.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

Error SSORequired(SSORequiredError e) {
  // Copied before e is moved: the two moves sit in one argument list, and the payload keeps its
  // own Reason.
  std::string text = e.Reason;
  return Error::Typed(std::move(text), std::move(e), {kErrRefused});
}

Result<std::vector<protocol::SSOProvider>> homeSSOProviders(const Context& ctx, store::Tx& tx) {
  std::vector<protocol::SSOProvider> out;
  for (AuthSSO& p : KORVEL_TRY(SSOProviders(ctx, tx)))
    out.push_back({.issuer = std::move(p.issuer),
                   .client_id = std::move(p.client_id),
                   .api_scope = std::move(p.api_scope)});
  return out;
}

Result<Proof> TechProof(Core& c, const Context& ctx, const NamedOrg& org, std::string_view nonce,
                        const protocol::UserAuth& user_auth) {
  // Tested before VerifyProof, so another kind is refused without any proof check or database
  // read.
  if (ParseEnum<ProofKind>(user_auth.kind) != ProofKind::kPasskey)
    return Fail(
        Refusef("tech connect needs a passkey step-up on every register and mint (decision 185)"));
  Proof proof = KORVEL_TRY(VerifyProof(c, ctx, org, nonce, user_auth));
  const std::string& sso_token = user_auth.sso_token;
  std::string home;
  KORVEL_TRY(c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    db::User u = KORVEL_TRY(db::GetUser(ctx, tx, NamedPerson(proof.UserID)));
    // A null home_org becomes the empty string, which the refusal path below tests as having no
    // home.
    home = u.home_org.value_or("");
    return Ok();
  }));
  // The person the passkey proved, and their home as the row has it.
  const PersonID user = KORVEL_TRY(ids::Known<PersonID>("person id", proof.UserID));
  const std::optional<OrgID> home_id = KORVEL_TRY(ids::KnownOrNone<OrgID>("home org", home));
  // An org text not of the form gets the store's refusal, as the step-up's
  // read of the roles in it did.
  const OrgID in = KORVEL_TRY(storeOrg(org.Text()));
  Result<StepUpSSO> sso = stepUpSSO(c, ctx, in, home_id, user, HomeAskKind::kTech, sso_token, {});
  if (!sso) {
    const Error& err = sso.error();
    // Only a kErrRefused error for a person with a home, and not a carried refusal, goes on to be
    // rewrapped with providers.
    if (!Is(err, kErrRefused) || home.empty() || carriedRefusal(err)) return Fail(err);
    SSORequiredError req{.Reason = err.text()};
    if (KORVEL_TRY(homeElsewhere(c, ctx, home_id))) {
      KORVEL_TRY(c.DB->InOrg(ctx, in, [&](store::Tx& tx) -> Status {
        // A home elsewhere is named.
        for (VisitorProvider& v : KORVEL_TRY(visitorProviders(ctx, tx, in, *home_id)))
          req.HomeSSO.push_back({.issuer = std::move(v.Issuer),
                                 .client_id = std::move(v.ClientID),
                                 .api_scope = std::move(v.Scope)});
        return Ok();
      }));
    } else {
      // The transaction is opened in the home org, not in the org asked for, because
      // homeSSOProviders reads the rules of its transaction's org.
      KORVEL_TRY(c.DB->InOrg(ctx, home, [&](store::Tx& tx) -> Status {
        req.HomeSSO = KORVEL_TRY(homeSSOProviders(ctx, tx));
        return Ok();
      }));
    }
    return Fail(SSORequired(std::move(req)));
  }
  proof.Roles = std::move(sso->Roles);
  proof.Rules = std::move(sso->Rules);
  // The claims copy proof.Rules, so this has to follow the assignment above; without a token OIDC
  // isn't set here.
  if (!sso_token.empty()) proof.OIDC = auth::OIDCClaims{.Rules = proof.Rules};
  return proof;
}

}  // namespace korvel::core
