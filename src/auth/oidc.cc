/*
 * Verifies identity-provider tokens for an org and turns their claims into an OIDCClaims. Verify
 * asks the rule source for the org's policy, parses the token, picks the rules of its issuer and
 * checks the signature before it judges times, nonce, subject and authentication age. Rule
 * matching comes last and collects roles, or else the most telling refusal. The order matters: an
 * issuer without a rule is refused before the key cache is asked for anything. No call changes the
 * verifier's options, so calls share just what those options point to.
 */
#include "auth/oidc.h"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <optional>

#include "auth/refusal.h"

namespace korvel::auth {
namespace {

constexpr Duration kDefaultIATWindow = std::chrono::minutes(5);
constexpr Duration kDefaultLeeway = std::chrono::seconds(30);
// Added to the window for the past side alone: by default iat may lie 10 minutes back but 5
// minutes ahead.
constexpr Duration kIATPastGrace = std::chrono::minutes(5);

Time ClaimTime(double v) { return FromUnixSeconds(ClaimSeconds(v)); }

// t - u as a duration, saturated at the limits as Go's Time.Sub is.
Duration Since(Time t, Time u) {
  const int64_t us = (t - u).count();  // claim times are clamped: no overflow here
  // The largest count of microseconds whose nanoseconds still fit int64_t, about 292 years. Claim
  // times span years 1 to 9999, so differences beyond it do occur.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1000;
  if (us > kMax) return Duration::max();
  if (us < -kMax) return Duration::min();
  return std::chrono::microseconds(us);
}

// Rounds to whole seconds, halves away from zero, saturating as Go's
// Duration.Round does.
Duration RoundSeconds(Duration d) {
  const int64_t n = d.count();
  constexpr int64_t m = 1'000'000'000;
  int64_t r = n % m;
  int64_t out = 0;
  if (n < 0) {
    // The remainder takes the sign of n, so it is made positive here. For -1.5 s it is
    // 500'000'000, twice that isn't below m, and n + r - m gives -2 s.
    r = -r;
    if (uint64_t(r) + uint64_t(r) < uint64_t(m)) return Duration(n + r);
    if (__builtin_add_overflow(n, r - m, &out)) return Duration::min();
    return Duration(out);
  }
  if (uint64_t(r) + uint64_t(r) < uint64_t(m)) return Duration(n - r);
  // For 1.5 s this adds the missing 500'000'000 and gives 2 s; near the top of the range the sum
  // can overflow, and the result stays at the maximum.
  if (__builtin_add_overflow(n, m - r, &out)) return Duration::max();
  return Duration(out);
}

bool Contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// One accepted value in one of the claims is enough. With amr accepting hwk or mfa, a token whose
// amr is just "hwk" passes; an empty demand passes any token.
bool MfaShown(const Members& claims, const MfaClaims& mfa) {
  if (mfa.empty()) return true;
  for (const auto& [name, accepted] : mfa) {
    const auto got = claims.Strs(name);
    for (const std::string& v : accepted)
      if (Contains(got, v)) return true;
  }
  return false;
}

std::string FormatMfa(const MfaClaims& mfa) {
  std::map<std::string, std::string> m;
  for (const auto& [k, v] : mfa) m[k] = FormatList(v);
  return FormatMap(m);
}

// The text with every "{name}" of the fields replaced by its value.
std::string FillIn(std::string_view text,
                   std::initializer_list<std::pair<std::string_view, std::string>> fields) {
  std::string out(text);
  for (const auto& [name, value] : fields) {
    // A refusal without a field of its own passes an empty name, whose marker would be "{}".
    if (name.empty()) continue;
    const std::string marker = "{" + std::string(name) + "}";
    // The search goes on behind the inserted value, so a value holding its own marker can't make
    // the loop endless.
    for (size_t at = out.find(marker); at != std::string::npos;
         at = out.find(marker, at + value.size()))
      out.replace(at, marker.size(), value);
  }
  return out;
}

}  // namespace

Result<Time> CheckTimeClaims(const Members& c, Time now, const TimeClaimRules& rules) {
  using std::chrono::microseconds;
  // Every detail may name the limits; exp and age where they are known.
  auto refuse = [&](const char* code, std::string_view text, std::string_view name = {},
                    std::string value = {}) {
    return Fail(Refuse(code, FillIn(text, {{"ahead", FormatDuration(rules.iat_ahead)},
                                           {"behind", FormatDuration(rules.iat_behind)},
                                           {name, std::move(value)}})));
  };
  // Times count whole microseconds, so cutting a positive skew to them changes neither comparison
  // below.
  const microseconds skew = std::chrono::duration_cast<microseconds>(rules.skew);
  const auto exp = c.Num("exp");
  if (!exp) return refuse("oidc_expired", rules.no_exp);
  const Time exp_t = ClaimTime(*exp);
  // A token exactly skew past its exp still passes: with 30 s, one that expired 20 s ago is
  // accepted and one of 40 s ago is not.
  if (now > exp_t + skew) return refuse("oidc_expired", rules.expired, "exp", FormatRFC3339(exp_t));
  if (const auto nbf = c.Num("nbf"); nbf && now + skew < ClaimTime(*nbf))
    return refuse("oidc_nbf", "the token isn't valid yet");

  const auto iat = c.Num("iat");
  if (!iat) return refuse("oidc_iat", rules.no_iat);
  const Time iat_t = ClaimTime(*iat);
  // Whole microseconds against nanosecond limits: floor keeps the comparison
  // exact, and claim times are clamped, so now - iat cannot overflow.
  const microseconds age = now - iat_t;
  // A positive age means iat lies in the past. Both limits are inclusive; with the defaults 660 s
  // is over the 600 s behind, while -240 s is within the 300 s ahead.
  if (age > std::chrono::floor<microseconds>(rules.iat_behind) ||
      age < -std::chrono::floor<microseconds>(rules.iat_ahead))
    return refuse("oidc_iat", rules.bad_iat, "age",
                  FormatDuration(RoundSeconds(Since(now, iat_t))));
  return iat_t;
}

Result<CheckedJWS> ParseAndCheckHeader(std::string_view token) {
  CheckedJWS out;
  out.jws = KORVEL_TRY(ParseJWT(token));
  const Members& h = out.jws.token.Header;
  out.alg = h.Str("alg");
  // An alg that is absent or not text reads as empty and is refused here, before a key is looked
  // up.
  if (!AlgAllowed(out.alg))
    return Fail(Refuse("oidc_alg", "alg " + Quote(out.alg) + " is not allowed"));
  out.kid = h.Str("kid");
  // Presence alone refuses, even an empty list: crit names extensions that a recipient must
  // understand, and none is handled here.
  if (h.Has("crit"))
    return Fail(Refuse("oidc_malformed", "crit header parameters are not supported"));
  return out;
}

Status CheckSignature(const Context& ctx, JWKSCache& cache, const CheckedJWS& t,
                      std::string_view iss) {
  // The token's alg goes along with the kid so that the cache can refuse a key meant for another
  // algorithm.
  const crypto::PublicKey key = KORVEL_TRY(cache.Key(ctx, iss, t.kid, t.alg));
  return VerifyJWS(t.alg, key, t.jws.signing_input, t.jws.signature);
}

OIDC::OIDC(OIDCOptions opts) : opts_(std::move(opts)) {
  // Zero stands for "not set", so a window or leeway of exactly zero can't be asked for.
  if (!opts_.IATWindow.count()) opts_.IATWindow = kDefaultIATWindow;
  if (!opts_.Leeway.count()) opts_.Leeway = kDefaultLeeway;
}

Result<OIDCClaims> OIDC::VerifyIDToken(const Context& ctx, std::string_view org,
                                       std::string_view token, std::string_view nonce) const {
  VerifyOpts opts;
  opts.Nonce = std::string(nonce);
  return Verify(ctx, org, token, opts);
}

Result<OIDCClaims> OIDC::Verify(const Context& ctx, std::string_view org, std::string_view token,
                                const VerifyOpts& opts) const {
  if (!opts_.Rules || !opts_.JWKS)
    return Fail(Refuse("oidc_unconfigured", "no rule source or JWKS cache"));
  const OrgOIDCPolicy policy = KORVEL_TRY(opts_.Rules(ctx, org));
  const CheckedJWS t = KORVEL_TRY(ParseAndCheckHeader(token));
  const Members& c = t.jws.token.Claims;

  // Read before the signature is checked, because the issuer decides which rules and which key
  // apply.
  const std::string iss = c.Str("iss");
  // These point into policy.Rules, so policy must stay alive and unchanged until matching ends.
  std::vector<const Rule*> rules;
  for (const Rule& r : policy.Rules)
    if (r.issuer == iss) rules.push_back(&r);
  if (rules.empty())
    return Fail(Refuse("oidc_issuer", "issuer " + Quote(iss) + " is not trusted by this org"));
  KORVEL_TRY(CheckSignature(ctx, *opts_.JWKS, t, iss));

  // Read once, so that the time claims and auth_time are judged against the same instant.
  const Time now = opts_.Now();
  const Time iat_t =
      KORVEL_TRY(CheckTimeClaims(c, now,
                                 {.skew = opts_.Leeway,
                                  .iat_ahead = opts_.IATWindow,
                                  .iat_behind = opts_.IATWindow + kIATPastGrace,
                                  .no_exp = "no exp claim",
                                  .expired = "the token expired at {exp}",
                                  .no_iat = "no iat claim",
                                  .bad_iat = "iat is {age} from now (window {ahead})"}));

  // The test for an empty expected nonce is needed because a token without the claim also reads as
  // empty, and the two would match.
  if (!opts.AccessToken && (opts.Nonce.empty() || c.Str("nonce") != opts.Nonce))
    return Fail(Refuse("oidc_nonce", "the token's nonce isn't this request's nonce"));
  const std::string sub = c.Str("sub");
  if (sub.empty()) return Fail(Refuse("oidc_malformed", "no sub claim"));
  if (policy.MaxAuthAge.count() > 0) {
    const auto auth_time = c.Num("auth_time");
    // An age equal to the limit passes, and no leeway is added.
    if (!auth_time || Since(now, ClaimTime(*auth_time)) > policy.MaxAuthAge)
      return Fail(Refuse("oidc_auth_age", "auth_time is missing or older than " +
                                              FormatDuration(policy.MaxAuthAge)));
  }

  OIDCClaims out;
  out.Issuer = iss;
  out.Subject = sub;
  out.Groups = c.Strs("groups");
  out.AMR = c.Strs("amr");
  out.Email = c.Str("email");
  out.PreferredUsername = c.Str("preferred_username");
  out.Name = c.Str("name");
  out.TenantID = c.Str("tid");
  out.IssuedAt = iat_t;

  // The most specific failure wins: a wrong audience ranks below a missing
  // group, which ranks below missing MFA; the first of equal rank stays.
  const std::vector<std::string> aud = c.Strs("aud");
  int rank = -1;  // -1: no rule got past the audience check
  std::string code, detail;
  auto candidate = [&](int r, const char* c, std::string d) {
    if (r > rank) {
      rank = r;
      code = c;
      detail = std::move(d);
    }
  };
  // azp counts when there are several audiences or when it is present. For aud [c1, c2] without
  // azp, a rule for c1 fails with rank 0.
  const bool check_azp = aud.size() > 1 || c.Has("azp");
  const std::string azp = c.Str("azp");
  std::optional<std::string> identity_audience;
  std::vector<std::string> unheld;
  bool held = false;
  for (const Rule* r : rules) {
    if (!Contains(aud, r->client_id)) continue;
    if (check_azp && azp != r->client_id) {
      candidate(0, "oidc_audience",
                fmt::format("azp {} isn't the client_id {}", Quote(azp), Quote(r->client_id)));
      continue;
    }
    // Kept before the group and MFA checks, so that IdentityOnly can still name an audience when
    // those fail.
    if (!identity_audience) identity_audience = r->client_id;
    const std::string claim = r->claim.empty() ? "groups" : r->claim;
    const std::vector<std::string> values = c.Strs(claim);
    held = held || !values.empty();
    if (values.empty() && !Contains(unheld, claim)) unheld.push_back(claim);
    if (!Contains(values, r->value)) {
      candidate(1, "oidc_group",
                fmt::format("claim {} doesn't contain {}", Quote(claim), Quote(r->value)));
      continue;
    }
    if (!MfaShown(c, r->mfa_claim)) {
      candidate(2, "oidc_mfa",
                fmt::format("the token shows no accepted MFA ({})", FormatMfa(r->mfa_claim)));
      continue;
    }
    // Overwriting does no harm, since all matching rules share one client_id: it equals azp where
    // azp counts, and the single audience otherwise. RuleID, in contrast, keeps the first match.
    out.Audience = r->client_id;
    out.Rules.push_back(*r);
    if (r->role) out.Roles.push_back(*r->role);
    if (out.RuleID.empty()) out.RuleID = r->id;
  }
  // One value in any of the claims looked at empties the list: with groups absent and teams
  // ["red"], Unheld stays empty.
  if (!held) out.Unheld = std::move(unheld);
  if (out.Rules.empty()) {
    if (opts.IdentityOnly && identity_audience) {
      out.Audience = *identity_audience;
      return out;
    }
    if (rank < 0)
      return Fail(Refuse(
          "oidc_audience",
          fmt::format("aud {} names no client_id this org trusts at {}", FormatList(aud), iss)));
    return Fail(Refuse(std::move(code), std::move(detail)));
  }
  return out;
}

}  // namespace korvel::auth
