/*
 * Checks a forwarded identity token against an org's rule and reduces it to issuer, subject and
 * user name. The checks run from cheap to costly: the rule, the token's header and issuer, then
 * the signature, which may fetch keys, and last the remaining claims. The first failure ends the
 * call, so the order also decides which refusal a token with several faults gets.
 */
#include "auth/bridge.h"

#include <fmt/format.h>

#include <algorithm>

#include "auth/oidc.h"
#include "auth/refusal.h"
#include "base/gotext.h"

namespace korvel::auth {
namespace {

constexpr std::chrono::seconds kSkew{30};
constexpr Duration kDefaultMaxAge = std::chrono::hours(24);

// An unusable text falls back instead of failing: "90m" gives 1h30m, while "soon", "0s" and "-5m"
// give 24 hours.
Duration MaxAge(const BridgeTechRule& rule) {
  if (rule.max_age.empty()) return kDefaultMaxAge;
  auto d = ParseDuration(rule.max_age);
  if (!d || d->count() < 1) return kDefaultMaxAge;
  return *d;
}

// An empty list on either side gives false, so a token without the claim can't match.
bool ContainsAny(const std::vector<std::string>& have, const std::vector<std::string>& want) {
  for (const std::string& w : want)
    if (std::find(have.begin(), have.end(), w) != have.end()) return true;
  return false;
}

}  // namespace

Result<BridgeClaims> VerifyBridgeToken(const Context& ctx, JWKSCache& cache, std::string_view token,
                                       Time now, const BridgeTechRule& rule) {
  if (rule.issuer.empty() || rule.audiences.empty() || rule.role.empty())
    return Fail(Refuse("bridge_tech_rule", "the org has no complete bridge_tech_issuer rule"));
  if (token.empty())
    return Fail(
        Refuse("bridge_tech_token", "no token: the bridge must forward the tech's own token"));
  const CheckedJWS t = KORVEL_TRY(ParseAndCheckHeader(token));
  const Members& c = t.jws.token.Claims;
  // The issuer is still unproven here. Comparing it before CheckSignature means keys are looked up
  // only for the issuer the rule names.
  const std::string iss = c.Str("iss");
  if (iss != rule.issuer)
    return Fail(
        Refuse("oidc_issuer", "issuer " + Quote(iss) + " isn't the org's bridge-tech issuer"));
  KORVEL_TRY(CheckSignature(ctx, cache, t, iss));

  // One text for a missing and a failed claim alike.
  constexpr std::string_view kExp = "the token is expired or has no exp";
  // {behind} is filled with the age limit in use, such as 1h30m0s.
  constexpr std::string_view kIat = "iat is missing, in the future or older than {behind}";
  KORVEL_TRY(CheckTimeClaims(c, now,
                             {.skew = kSkew,
                              .iat_ahead = kSkew,
                              .iat_behind = MaxAge(rule),
                              .no_exp = kExp,
                              .expired = kExp,
                              .no_iat = kIat,
                              .bad_iat = kIat}));
  const std::vector<std::string> aud = c.Strs("aud");
  if (!ContainsAny(aud, rule.audiences))
    return Fail(Refuse("oidc_audience",
                       "aud " + FormatList(aud) + " isn't the org's bridge-tech audience"));
  if (!rule.tenant.empty() && c.Str("tid") != rule.tenant)
    return Fail(Refuse("oidc_tenant", "tid " + Quote(c.Str("tid")) + " isn't the org's tenant"));
  // A configured claim name replaces "roles"; the two are not combined.
  const std::string role_claim = rule.role_claim.empty() ? "roles" : rule.role_claim;
  if (!ContainsAny(c.Strs(role_claim), {rule.role}))
    return Fail(Refuse("oidc_role", "the token doesn't carry the " + Quote(rule.role) + " role"));
  BridgeClaims out;
  out.iss = iss;
  // A missing claim reads as empty text, so absent and empty values take the same fallback. The
  // subject must end up non-empty; the user name need not.
  out.sub = c.Str("oid");
  if (out.sub.empty()) out.sub = c.Str("sub");
  if (out.sub.empty()) return Fail(Refuse("oidc_malformed", "no oid or sub claim"));
  out.upn = c.Str("preferred_username");
  if (out.upn.empty()) out.upn = c.Str("upn");
  return out;
}

}  // namespace korvel::auth
