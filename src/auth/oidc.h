// OIDC: the verifier of identity-provider tokens (ID tokens, or access
// tokens in the access-token mode) against an org's trust rules: strict
// JWS parsing, an allowed algorithm, the issuer's key from the shared
// JWKSCache, the time claims, the nonce, the authentication age, and the
// rule matching that gives the person's roles. Configured once at
// construction; Verify keeps no state and may run on any number of threads.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/jwks.h"
#include "auth/jwt.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/gotext.h"
#include "base/role.h"
#include "base/timefmt.h"

namespace korvel::auth {

// Claim name to the values that count as MFA evidence.
using MfaClaims = std::map<std::string, std::vector<std::string>>;
// The empty claim map a new rule that demands no MFA is stored with.
inline const MfaClaims kNoMfa{};

// One identity-provider trust rule, in its stored and exchanged form.
struct Rule {
  std::string id;
  std::string issuer;                 // compared exactly with the token's iss
  std::string client_id;              // must be among the token's audiences
  std::string claim;                  // the claim holding groups; empty means "groups"
  std::string value;                  // what that claim must contain
  std::optional<Role> role;           // the role the rule grants; none for an issuer alone
  MfaClaims mfa_claim;                // MFA evidence demanded; empty: none
  bool auto_approve_devices = false;  // for the callers
  std::string home_org;               // for the callers
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"home_org"};
};
BOOST_DESCRIBE_STRUCT(Rule, (),
                      (id, issuer, client_id, claim, value, role, mfa_claim, auto_approve_devices,
                       home_org))

struct OrgOIDCPolicy {
  std::vector<Rule> Rules;
  Duration MaxAuthAge{0};  // 0 or less: no limit on auth_time
};

// An org's trust rules, from wherever the process keeps them.
using RuleSource = std::function<Result<OrgOIDCPolicy>(const Context&, std::string_view org)>;

struct VerifyOpts {
  std::string Nonce;
  bool AccessToken = false;   // an access token: no nonce check
  bool IdentityOnly = false;  // accept an audience match without group/MFA, giving no roles
};

struct OIDCClaims {
  std::string Issuer;
  std::string Subject;
  std::string Audience;
  std::vector<std::string> Groups;
  std::vector<std::string> AMR;
  std::string Email;
  std::string PreferredUsername;
  std::string Name;
  std::string TenantID;
  Time IssuedAt{};
  std::string RuleID;
  std::vector<Rule> Rules;
  std::vector<Role> Roles;
  // When the token holds a value of none of the claims that the rules its
  // audience passed match: those claims, each once, in rule order (why a
  // token that verifies matched no rule); else empty.
  std::vector<std::string> Unheld;
};

class OIDCVerifier {
 public:
  virtual ~OIDCVerifier() = default;
  virtual Result<OIDCClaims> Verify(const Context& ctx, std::string_view org,
                                    std::string_view token, const VerifyOpts& opts) const = 0;
  // Verify with the nonce and both flags false.
  virtual Result<OIDCClaims> VerifyIDToken(const Context& ctx, std::string_view org,
                                           std::string_view token,
                                           std::string_view nonce) const = 0;
};

struct OIDCOptions {
  RuleSource Rules;
  std::shared_ptr<JWKSCache> JWKS;
  Clock Now;              // default: the system clock
  Duration IATWindow{0};  // 0 means 5 minutes
  Duration Leeway{0};     // skew allowed on exp and nbf; 0 means 30 seconds
};

class OIDC final : public OIDCVerifier {
 public:
  explicit OIDC(OIDCOptions opts);

  // Refusals carry codes "oidc_..." ("oidc_unconfigured" without a rule
  // source or key-set cache); errors of the rule source and fetch errors of
  // the key-set cache pass through as they are.
  Result<OIDCClaims> Verify(const Context& ctx, std::string_view org, std::string_view token,
                            const VerifyOpts& opts) const override;
  Result<OIDCClaims> VerifyIDToken(const Context& ctx, std::string_view org, std::string_view token,
                                   std::string_view nonce) const override;

  // The key-set cache the verifier was made with (may be null).
  const std::shared_ptr<JWKSCache>& JWKS() const { return opts_.JWKS; }
  // The options it was made with (defaults filled in): a verifier that
  // differs only in its rule source is made from a copy.
  const OIDCOptions& Options() const { return opts_; }

 private:
  OIDCOptions opts_;  // IATWindow and Leeway with their defaults filled in
};

// A parsed token whose header passed the checks every verifier shares.
struct CheckedJWS {
  JWS jws;
  std::string alg;
  std::string kid;
};
// parseJWT, an allowed "alg" ("oidc_alg", "alg %q is not allowed") and no
// "crit" ("oidc_malformed", "crit header parameters are not supported").
Result<CheckedJWS> ParseAndCheckHeader(std::string_view token);
// The issuer's key from the cache and the signature under it.
Status CheckSignature(const Context& ctx, JWKSCache& cache, const CheckedJWS& t,
                      std::string_view iss);

// How a verifier judges a token's exp, nbf and iat: the limits, and the
// refusal details where the verifiers word them differently. Any detail may
// name {ahead} and {behind} (the limits as durations); `expired` may name
// {exp} (in RFC 3339) and `bad_iat` {age} (now - iat, to the second).
struct TimeClaimRules {
  Duration skew{};        // allowed past exp and before nbf
  Duration iat_ahead{};   // how far after now iat may lie
  Duration iat_behind{};  // how far before now iat may lie
  std::string_view no_exp;
  std::string_view expired;
  std::string_view no_iat;
  std::string_view bad_iat;
};

// The time claims checked in order against now: "oidc_expired" without exp
// or when now > exp + skew, "oidc_nbf" ("the token isn't valid yet") when
// now + skew < nbf, "oidc_iat" without iat or when iat lies outside
// [now - iat_behind, now + iat_ahead]. Claim seconds are clamped as
// ClaimSeconds does. Returns iat.
Result<Time> CheckTimeClaims(const Members& claims, Time now, const TimeClaimRules& rules);

}  // namespace korvel::auth
