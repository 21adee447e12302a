/*
 * Checks a person's access token against rules picked for one mint instead of the shared
 * verifier's own. Both checks need the service's verifier to be an auth::OIDC, gather a rule set,
 * refuse when it would be empty, and run a temporary verifier that borrows the shared key-set
 * cache and the configured clock. They differ in where the rules come from: the home policy passed
 * in, or this org's stored rules filtered by home org.
 */
#include "signer/mint/sso_issuers.h"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/gotext.h"
#include "signer/tech/verifiers.h"

namespace korvel::signer {

namespace {

// A verifier on the service's key-set cache and clock whose rules are
// `policy` whatever org it is asked for.
auth::OIDC withRules(const Service& s, const auth::OIDC& shared, auth::OrgOIDCPolicy policy) {
  // The lambda owns the policy, so the verifier doesn't depend on the caller's local, and it
  // returns a copy on each call.
  return auth::OIDC(
      auth::OIDCOptions{.Rules = [policy = std::move(policy)](const Context&, std::string_view)
                            -> Result<auth::OrgOIDCPolicy> { return policy; },
                        .JWKS = shared.JWKS(),
                        .Now = s.Cfg.Now});
}

const auth::VerifyOpts kIdentity{.AccessToken = true, .IdentityOnly = true};

}  // namespace

Result<auth::OIDCClaims> verifyHomeIssuer(const Service& s, const Context& ctx,
                                          const std::optional<protocol::HomeApprovalPolicy>& policy,
                                          std::string_view token) {
  if (!policy || policy->sso.empty())
    return Fail("the person's home org names no sign-in issuer for them");
  const auto* shared = dynamic_cast<const auth::OIDC*>(s.OIDC.get());
  if (!shared) return Fail("this signer's SSO verifier can't check a home org's issuers");
  auth::OrgOIDCPolicy rules;
  const std::string& age = policy->sso_max_auth_age;
  // Empty or "0" sets no limit here; any other text must parse to more than zero, so "-5m" is
  // refused rather than ignored.
  if (!age.empty() && age != "0") {
    Result<Duration> d = ParseDuration(age);
    if (!d || *d <= Duration::zero())
      return Fail(fmt::format("the home org's max auth age {} can't be read", Quote(age)));
    rules.MaxAuthAge = *d;
  }
  for (const protocol::HomeIssuer& i : policy->sso)
    rules.Rules.push_back({.issuer = i.iss, .client_id = i.client_id});
  // The org can be empty because the rule source ignores it.
  return withRules(s, *shared, std::move(rules)).Verify(ctx, "", token, kIdentity);
}

Result<auth::OIDCClaims> verifyVisitorIssuer(const Service& s, const Context& ctx, const OrgID& org,
                                             std::string_view home, std::string_view token) {
  const auto* shared = dynamic_cast<const auth::OIDC*>(s.OIDC.get());
  if (!shared) return Fail("this signer's SSO verifier can't check a visitor's rules");
  auth::OrgOIDCPolicy all = KORVEL_TRY(signerRuleSource(s.DB)(ctx, org));
  // The org's own sign-in age limit still holds for the filtered rules.
  auth::OrgOIDCPolicy kept{.MaxAuthAge = all.MaxAuthAge};
  for (auth::Rule& r : all.Rules)
    if (r.home_org == home) kept.Rules.push_back(std::move(r));
  if (kept.Rules.empty()) return Fail("no SSO rule of this org names the person's home org");
  return withRules(s, *shared, std::move(kept)).Verify(ctx, org, token, kIdentity);
}

}  // namespace korvel::signer
