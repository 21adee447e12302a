/*
 * Runs the verifier, its key cache and the key decoding against a test identity provider, with a
 * clock the tests set by hand. OidcTest supplies a rule, a cache and a token that passes; a test
 * changes one claim, rule or provider setting and compares the outcome as a single string, "ok" or
 * a code with its detail. Fetch counters on the provider show when the cache asked for keys and
 * when it didn't. Rules, clock and age limit are read afresh on each call, so a test may change
 * them between two calls.
 */
#include "auth/oidc.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "auth/issuer.h"
#include "auth/refusal.h"
#include "auth/test_util.h"
#include "auth/testing/idp.h"
#include "base/encoding.h"
#include "base/json.h"

namespace korvel::auth {
namespace oidc_test {

using namespace std::chrono_literals;
using testing::Outcome;
using testing::TestIdp;
using testing::TestKey;

// All claim times are offsets from this instant, so results don't depend on when the tests run,
// except where a test takes the real clock.
const Time kNow = *ParseRFC3339("2026-05-01T12:00:00Z");
const int64_t kNowS = UnixSeconds(kNow);

// Makes a JSON string without escaping anything, so the text must hold no quote or backslash.
std::string Str(std::string_view s) { return "\"" + std::string(s) + "\""; }
// Gives a bare JSON number, which lets a case append ".9" to make a fraction.
std::string At(std::chrono::seconds off) { return std::to_string(kNowS + off.count()); }

using Members_t = testing::RawMembers;
// Values are raw JSON text, put in as they stand. The cases below write "-" for a member that the
// token shall not have.
std::string Json(Members_t base, const Members_t& overrides) {
  return testing::ObjectJson(std::move(base), overrides);
}

// The keys are shared by the whole suite, while provider, cache, clock and rules are new for each
// test, so fetch counts start at zero.
class OidcTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rsa_ = new TestKey("RS256", "r1");
    ec_ = new TestKey("ES256", "e1");
    ed_ = new TestKey("EdDSA", "d1");
    // SetUp doesn't publish this one: it serves as the unknown key, and later as the key the
    // provider rotates to.
    ec2_ = new TestKey("ES256", "e2");
  }
  static void TearDownTestSuite() {
    delete rsa_;
    delete ec_;
    delete ed_;
    delete ec2_;
  }

  void SetUp() override {
    idp_.Publish({rsa_, ec_, ed_});
    // The cache has a clock of its own. Tying it to now_ as well makes one assignment age the
    // tokens and the cached key set together.
    cache_->Now = [this] { return now_; };
    oidc_.emplace(Options());
    // Neither claim nor MFA evidence is set, so this rule looks for "admins" in groups and demands
    // nothing more.
    rules_ = {Rule{.id = "rule1",
                   .issuer = idp_.base(),
                   .client_id = "c1",
                   .value = "admins",
                   .role = Role::kAdmin}};
  }

  // The fixture's rules, cache and clock.
  OIDCOptions Options() {
    // Captures the fixture and copies its rules at each call, which is why tests can assign rules_
    // or max_auth_age_ after the verifier was made.
    return {.Rules = [this](const Context&, std::string_view org) -> Result<OrgOIDCPolicy> {
              // A plain error instead of a refusal, to show that errors of the rule source come
              // through unchanged.
              if (org != "org_a") return Fail("rules: no org " + std::string(org));
              return OrgOIDCPolicy{rules_, max_auth_age_};
            },
            .JWKS = cache_,
            .Now = [this] { return now_; }};
  }

  // Passes the fixture's rule as it stands, so a refusal in a test comes from the member it
  // overrides. The token is valid for 300 s from kNow.
  std::string Claims(const Members_t& overrides = {}) const {
    return Json({{"iss", Str(idp_.base())},
                 {"sub", Str("u1")},
                 {"aud", Str("c1")},
                 {"exp", At(300s)},
                 {"iat", At(0s)},
                 {"nonce", Str("n1")},
                 {"groups", "[\"admins\"]"}},
                overrides);
  }
  // The default nonce is the one in Claims; a test that passes its own options must name it again
  // unless it wants the refusal.
  Result<OIDCClaims> Verify(const std::string& token, VerifyOpts opts = {.Nonce = "n1"}) {
    return oidc_->Verify(Context::Background(), "org_a", token, opts);
  }

  static TestKey *rsa_, *ec_, *ed_, *ec2_;
  TestIdp idp_;
  Time now_ = kNow;
  // Shared with the verifier, so changing its TTL, clock or HTTP client here takes effect on the
  // verifier's next call.
  std::shared_ptr<JWKSCache> cache_ = std::make_shared<JWKSCache>();
  // Optional so that a test can replace the verifier with one made from other options.
  std::optional<OIDC> oidc_;
  std::vector<Rule> rules_;
  Duration max_auth_age_{0};
};
TestKey *OidcTest::rsa_, *OidcTest::ec_, *OidcTest::ed_, *OidcTest::ec2_;

TEST_F(OidcTest, VerifiesEachAlgorithmAndFillsClaims) {
  for (const TestKey* key : {rsa_, ec_, ed_}) {
    // Here groups is a lone string and amr a list; both must come out as lists.
    auto got = Verify(key->Sign(Claims({{"groups", "\"admins\""},
                                        {"amr", "[\"pwd\",\"mfa\"]"},
                                        {"email", Str("a@example.com")},
                                        {"preferred_username", Str("ann")},
                                        {"name", Str("Ann")},
                                        {"tid", Str("t1")}})));
    // Stops the test on failure, since the lines below read through the result.
    ASSERT_EQ(Outcome(got), "ok") << key->alg();
    EXPECT_EQ(got->Issuer, idp_.base());
    EXPECT_EQ(got->Subject, "u1");
    EXPECT_EQ(got->Audience, "c1");
    EXPECT_EQ(got->Groups, std::vector<std::string>{"admins"});
    EXPECT_EQ(got->AMR, (std::vector<std::string>{"pwd", "mfa"}));
    EXPECT_EQ(got->Email, "a@example.com");
    EXPECT_EQ(got->PreferredUsername, "ann");
    EXPECT_EQ(got->Name, "Ann");
    EXPECT_EQ(got->TenantID, "t1");
    EXPECT_EQ(got->IssuedAt, kNow);
    EXPECT_EQ(got->RuleID, "rule1");
    ASSERT_EQ(got->Rules.size(), 1u);
    EXPECT_EQ(got->Rules[0].id, "rule1");
    EXPECT_EQ(got->Roles, std::vector<Role>{Role::kAdmin});
  }
  // One discovery and one key-set fetch served all three.
  EXPECT_EQ(idp_.discovery_fetches(), 1);
  EXPECT_EQ(idp_.jwks_fetches(), 1);
}

TEST_F(OidcTest, MalformedTokensAndHeaders) {
  const std::string good = ec_->Sign(Claims());
  // Header and claims are encoded by hand so that the parts can be joined wrongly; these tokens
  // fail on their form, before a signature matters.
  const std::string header = B64UrlEncode(std::string(R"({"alg":"ES256","kid":"e1"})"));
  const std::string claims = B64UrlEncode(Claims());
  struct Case {
    const char* name;
    std::string token;
    std::string want;
  } cases[] = {
      {"four parts", good + ".x", "oidc_malformed: not a compact JWS"},
      {"two parts", header + "." + claims, "oidc_malformed: not a compact JWS"},
      {"padded base64url", header + "=." + claims + ".c2ln", "oidc_malformed: bad base64url"},
      {"duplicate alg", ec_->SignRaw(R"({"alg":"ES256","alg":"ES256"})", Claims()),
       "oidc_malformed: header: duplicate key \"alg\""},
      {"escaped duplicate", ec_->SignRaw(R"({"alg":"ES256","\u0061lg":"x"})", Claims()),
       "oidc_malformed: header: duplicate key \"alg\""},
      {"header not an object", ec_->SignRaw("[1]", Claims()),
       "oidc_malformed: header: not an object"},
      {"claims trailing data", ec_->SignRaw(R"({"alg":"ES256","kid":"e1"})", Claims() + " x"),
       "oidc_malformed: claims: trailing data"},
      {"claims syntax", ec_->SignRaw(R"({"alg":"ES256","kid":"e1"})", R"({"sub":tru})"),
       "oidc_malformed: claims: invalid character '}' in literal true (expecting 'e')"},
      {"alg none", ec_->SignRaw(R"({"alg":"none"})", Claims()),
       "oidc_alg: alg \"none\" is not allowed"},
      {"alg HS256", ec_->SignRaw(R"({"alg":"HS256"})", Claims()),
       "oidc_alg: alg \"HS256\" is not allowed"},
      {"alg rs256", ec_->SignRaw(R"({"alg":"rs256"})", Claims()),
       "oidc_alg: alg \"rs256\" is not allowed"},
      {"alg not text", ec_->SignRaw(R"({"alg":1})", Claims()), "oidc_alg: alg \"\" is not allowed"},
      {"empty crit", ec_->SignRaw(R"({"alg":"ES256","kid":"e1","crit":[]})", Claims()),
       "oidc_malformed: crit header parameters are not supported"},
      {"untrusted issuer", ec_->Sign(Claims({{"iss", Str("https://other.example")}})),
       "oidc_issuer: issuer \"https://other.example\" is not trusted by this org"},
  };
  // The cases follow the order of the checks: form, header JSON, claims JSON, alg, crit and last
  // the issuer. None gets as far as asking for a key.
  for (const auto& c : cases) EXPECT_EQ(Outcome(Verify(c.token)), c.want) << c.name;
  // Nothing above reached the key set: an untrusted issuer is never fetched.
  EXPECT_EQ(idp_.discovery_fetches(), 0);

  // Names repeated inside a nested claim object are not the reader's business.
  EXPECT_EQ(Outcome(Verify(ec_->Sign(Claims({{"extra", R"({"a":1,"a":2})"}})))), "ok");
}

TEST_F(OidcTest, TimeClaimsUseFixedWindows) {
  // The refusal names the exp claim itself, without the leeway added.
  const std::string exp40 = FormatRFC3339(kNow - 40s);
  // The far values show the clamping. An iat of 1e300 becomes the end of year 9999, thousands of
  // years ahead, so the printed age stops at the lowest Duration and keeps its odd fraction. The
  // fraction case cuts 660 s ago plus 0.9 s back to the whole second: the age is 11m0s, where
  // 659.1 s would round to 10m59s.
  struct Case {
    const char* name;
    Members_t claims;
    std::string want;
  } cases[] = {
      {"iat 9m ago", {{"iat", At(-540s)}}, "ok"},
      {"iat 11m ago", {{"iat", At(-660s)}}, "oidc_iat: iat is 11m0s from now (window 5m0s)"},
      {"iat 4m ahead", {{"iat", At(240s)}}, "ok"},
      {"iat 6m ahead", {{"iat", At(360s)}}, "oidc_iat: iat is -6m0s from now (window 5m0s)"},
      {"iat fraction cut",
       {{"iat", At(-660s) + ".9"}},
       "oidc_iat: iat is 11m0s from now (window 5m0s)"},
      {"no iat", {{"iat", "-"}}, "oidc_iat: no iat claim"},
      {"iat not a number", {{"iat", Str("now")}}, "oidc_iat: no iat claim"},
      {"exp 20s ago", {{"exp", At(-20s)}}, "ok"},
      {"exp 40s ago", {{"exp", At(-40s)}}, "oidc_expired: the token expired at " + exp40},
      {"no exp", {{"exp", "-"}}, "oidc_expired: no exp claim"},
      {"exp far past",
       {{"exp", "-1e300"}},
       "oidc_expired: the token expired at 0001-01-01T00:00:00Z"},
      {"exp far future", {{"exp", "1e300"}}, "ok"},
      {"nbf within leeway", {{"nbf", At(20s)}}, "ok"},
      {"nbf beyond leeway", {{"nbf", At(40s)}}, "oidc_nbf: the token isn't valid yet"},
      {"iat far future",
       {{"iat", "1e300"}},
       "oidc_iat: iat is -2562047h47m16.854775808s from now (window 5m0s)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Outcome(Verify(ec_->Sign(Claims(c.claims)))), c.want) << c.name;

  OIDCOptions narrow = Options();
  // The past limit becomes 1 + 5 = 6 minutes, so 400 s is refused as 6m40s. The window named in
  // the text is the one for the future, 1m0s.
  narrow.IATWindow = 1min;
  narrow.Leeway = 5s;
  oidc_.emplace(std::move(narrow));
  EXPECT_EQ(Outcome(Verify(ec_->Sign(Claims({{"iat", At(-400s)}})))),
            "oidc_iat: iat is 6m40s from now (window 1m0s)");
  // 10 s past exp would pass with the default leeway of 30 s, so this shows that the option is
  // used.
  EXPECT_EQ(Outcome(Verify(ec_->Sign(Claims({{"exp", At(-10s)}})))),
            "oidc_expired: the token expired at " + FormatRFC3339(kNow - 10s));
}

TEST_F(OidcTest, NonceSubjectAndAuthAge) {
  const std::string nonce_refusal = "oidc_nonce: the token's nonce isn't this request's nonce";
  // Has no nonce at all: fine for an access token, refused for an ID token.
  const std::string token = ec_->Sign(Claims({{"nonce", "-"}}));
  EXPECT_EQ(Outcome(Verify(token, {.AccessToken = true})), "ok");
  EXPECT_EQ(Outcome(Verify(token, {.Nonce = "n1"})), nonce_refusal);
  EXPECT_EQ(Outcome(Verify(ec_->Sign(Claims()), {})), nonce_refusal);  // empty expected nonce
  // Goes through the shorter entry point, which must hand its nonce on to Verify.
  EXPECT_EQ(
      Outcome(oidc_->VerifyIDToken(Context::Background(), "org_a", ec_->Sign(Claims()), "n2")),
      nonce_refusal);
  EXPECT_EQ(
      Outcome(oidc_->VerifyIDToken(Context::Background(), "org_a", ec_->Sign(Claims()), "n1")),
      "ok");
  // An empty sub is refused just like an absent one.
  EXPECT_EQ(Outcome(Verify(ec_->Sign(Claims({{"sub", Str("")}})))), "oidc_malformed: no sub claim");

  // Takes effect without a new verifier. The cases around it fix the edge: 3601 s is too old,
  // exactly 3600 s passes, and an auth_time in the future gives a negative age, which is under the
  // limit.
  max_auth_age_ = 1h;
  const std::string age_refusal = "oidc_auth_age: auth_time is missing or older than 1h0m0s";
  EXPECT_EQ(Outcome(Verify(ec_->Sign(Claims()))), age_refusal);
  EXPECT_EQ(Outcome(Verify(ec_->Sign(Claims({{"auth_time", At(-3601s)}})))), age_refusal);
  EXPECT_EQ(Outcome(Verify(ec_->Sign(Claims({{"auth_time", At(-3600s)}})))), "ok");
  EXPECT_EQ(Outcome(Verify(ec_->Sign(Claims({{"auth_time", At(600s)}})))), "ok");
}

TEST_F(OidcTest, AudienceAndAuthorizedParty) {
  struct Case {
    const char* name;
    Members_t claims;
    std::string want;
  } cases[] = {
      {"two audiences, no azp",
       {{"aud", R"(["c1","c2"])"}},
       "oidc_audience: azp \"\" isn't the client_id \"c1\""},
      {"two audiences, azp", {{"aud", R"(["c1","c2"])"}, {"azp", Str("c1")}}, "ok"},
      {"one audience, equal azp", {{"azp", Str("c1")}}, "ok"},
      {"one audience, other azp",
       {{"azp", Str("c2")}},
       "oidc_audience: azp \"c2\" isn't the client_id \"c1\""},
      {"foreign audience",
       {{"aud", R"(["x","y"])"}},
       "oidc_audience: aud [x y] names no client_id this org trusts at " + idp_.base()},
      {"no audience",
       {{"aud", "-"}},
       "oidc_audience: aud [] names no client_id this org trusts at " + idp_.base()},
  };
  // The azp refusals need a rule whose client_id is in aud; when no rule's is, the text lists the
  // audiences instead.
  for (const auto& c : cases)
    EXPECT_EQ(Outcome(Verify(ec_->Sign(Claims(c.claims)))), c.want) << c.name;
}

TEST_F(OidcTest, RuleMatchingKeepsTheMostSpecificRefusal) {
  // Fails on the group for a base token, which holds "admins" and not "ops".
  Rule lacks{
      .id = "ra", .issuer = idp_.base(), .client_id = "c1", .value = "ops", .role = Role::kTech};
  Rule has{.id = "rb",
           .issuer = idp_.base(),
           .client_id = "c1",
           .value = "admins",
           .role = Role::kAdmin};
  Rule mfa = has;
  mfa.id = "rm";
  // The base token has no amr, so this rule passes the group check and then fails on MFA, the
  // highest rank.
  mfa.mfa_claim = {{"amr", {"hwk", "mfa"}}};
  Rule custom{.id = "rc",
              .issuer = idp_.base(),
              .client_id = "c1",
              .claim = "teams",
              .value = "blue",
              .role = Role::kViewer};

  // The first rule's refusal must leave no trace once a later rule matches: RuleID is the matching
  // rule's.
  rules_ = {lacks, has};
  auto got = Verify(ec_->Sign(Claims()));
  ASSERT_EQ(Outcome(got), "ok");
  EXPECT_EQ(got->RuleID, "rb");
  ASSERT_EQ(got->Rules.size(), 1u);
  EXPECT_EQ(got->Roles, std::vector<Role>{Role::kAdmin});

  rules_ = {lacks, lacks};
  EXPECT_EQ(Outcome(Verify(ec_->Sign(Claims()))),
            "oidc_group: claim \"groups\" doesn't contain \"ops\"");
  // The group refusal comes first and has rank 1; the MFA refusal of rank 2 then takes its place.
  rules_ = {lacks, mfa};
  EXPECT_EQ(Outcome(Verify(ec_->Sign(Claims()))),
            "oidc_mfa: the token shows no accepted MFA (map[amr:[hwk mfa]])");
  rules_ = {mfa, lacks};  // a later lower-ranked refusal doesn't replace it
  EXPECT_EQ(Outcome(Verify(ec_->Sign(Claims()))),
            "oidc_mfa: the token shows no accepted MFA (map[amr:[hwk mfa]])");

  // MFA shown by any accepted value; every match is kept in rule order, repeats too.
  rules_ = {mfa, custom, has};
  got = Verify(ec_->Sign(Claims({{"amr", "\"hwk\""}, {"teams", R"(["red","blue"])"}})));
  ASSERT_EQ(Outcome(got), "ok");
  EXPECT_EQ(got->RuleID, "rm");
  // The admin role is there twice because the first and the third rule both grant it; callers get
  // repeats as they are.
  EXPECT_EQ(got->Roles, (std::vector<Role>{Role::kAdmin, Role::kViewer, Role::kAdmin}));
  ASSERT_EQ(got->Rules.size(), 3u);
  EXPECT_EQ(got->Rules[1].id, "rc");
}

TEST_F(OidcTest, IdentityOnlyAcceptsAnAudienceMatchWithoutRoles) {
  // Its client_id isn't in the token's aud, so although it comes first it must not supply the
  // audience.
  Rule other{.id = "rz",
             .issuer = idp_.base(),
             .client_id = "c9",
             .value = "admins",
             .role = Role::kAdmin};
  Rule lacks{
      .id = "ra", .issuer = idp_.base(), .client_id = "c1", .value = "ops", .role = Role::kTech};
  rules_ = {other, lacks};
  // The second rule matches the audience but not the group. That is enough for an identity, so the
  // call succeeds with an audience and no rule, role or rule id.
  auto got = Verify(ec_->Sign(Claims()), {.Nonce = "n1", .IdentityOnly = true});
  ASSERT_EQ(Outcome(got), "ok");
  EXPECT_EQ(got->Audience, "c1");
  EXPECT_TRUE(got->Roles.empty());
  EXPECT_TRUE(got->Rules.empty());
  EXPECT_EQ(got->RuleID, "");
  // Without an audience match there is nothing to accept.
  EXPECT_EQ(Outcome(Verify(ec_->Sign(Claims({{"aud", Str("c5")}})),
                           {.Nonce = "n1", .IdentityOnly = true})),
            "oidc_audience: aud [c5] names no client_id this org trusts at " + idp_.base());
}

TEST_F(OidcTest, KeySelection) {
  // Several keys: a token without kid finds none.
  EXPECT_EQ(Outcome(Verify(ec_->Sign(Claims(), /*with_kid=*/false))),
            "oidc_signature: no key \"\" at " + idp_.base());
  EXPECT_EQ(Outcome(Verify(ec2_->Sign(Claims()))),
            "oidc_signature: no key \"e2\" at " + idp_.base());
  // A signature by another key under a known kid.
  EXPECT_EQ(Outcome(Verify(ec2_->SignRaw(R"({"alg":"ES256","kid":"e1"})", Claims()))),
            "oidc_signature: the ES256 signature doesn't verify");
  // The key's own alg binds it to one algorithm.
  EXPECT_EQ(Outcome(Verify(ec_->SignRaw(R"({"alg":"EdDSA","kid":"e1"})", Claims()))),
            "oidc_alg: key \"e1\" is for ES256, the token says EdDSA");

  // With a single published key a token without kid is accepted, as the choice is clear. It needs
  // its own provider and a rule naming that provider's issuer.
  TestIdp single;
  single.Publish({ed_});
  rules_ = {Rule{.id = "r",
                 .issuer = single.base(),
                 .client_id = "c1",
                 .value = "admins",
                 .role = Role::kAdmin}};
  EXPECT_EQ(Outcome(Verify(ed_->Sign(Claims({{"iss", Str(single.base())}}), false))), "ok");
}

TEST(JwkPublic, KeyDecoding) {
  // The 2047-bit key is one bit under the minimum, which tests the limit at its edge.
  TestKey rsa("RS256", "r"), small("RS256", "s", 2047), ec("ES256", "e"), ed("EdDSA", "d");
  auto jwk = [](const TestKey& k) {
    Jwk j;
    EXPECT_TRUE(json::Unmarshal(k.Jwk(), &j));
    return j;
  };
  const std::string msg = "header.claims";
  // Signs the same message for each key, so a failure below comes from the key or the altered
  // input.
  auto sig = [&](const TestKey& k) { return ToBytes(k.SignatureOf(msg)); };

  // The right key verifies; a 2047-bit modulus is refused though its signature is right.
  for (const TestKey* k : {&rsa, &ec, &ed}) {
    auto key = JwkPublic(jwk(*k), k->alg());
    ASSERT_EQ(Outcome(key), "ok") << k->alg();
    EXPECT_EQ(Outcome(VerifyJWS(k->alg(), *key, msg, sig(*k))), "ok") << k->alg();
    // One more character in the signed text must be enough to fail, and the refusal names the
    // algorithm.
    EXPECT_EQ(Outcome(VerifyJWS(k->alg(), *key, msg + "x", sig(*k))),
              "oidc_signature: the " + k->alg() + " signature doesn't verify");
  }
  EXPECT_EQ(Outcome(JwkPublic(jwk(small), "RS256")), "oidc_signature: RSA key under 2048 bits");

  Jwk j = jwk(rsa);
  // The length is given because the literal holds zero bytes, which would end the string early.
  j.e = B64UrlEncode(std::string("\x01\x00\x00\x00\x01", 5));
  EXPECT_EQ(Outcome(JwkPublic(j, "RS256")), "oidc_signature: bad RSA key");
  j.e = "";
  EXPECT_EQ(Outcome(JwkPublic(j, "RS256")), "oidc_signature: bad RSA key");
  j = jwk(rsa);
  // Key members are base64url without padding, so a single "=" spoils the modulus.
  j.n += "=";
  EXPECT_EQ(Outcome(JwkPublic(j, "RS256")), "oidc_signature: bad RSA key");

  j = jwk(ec);
  // A P-256 coordinate is 32 bytes long, so 31 is one short.
  j.x = B64UrlEncode(std::string(31, 'a'));
  EXPECT_EQ(Outcome(JwkPublic(j, "ES256")), "oidc_signature: bad EC key");
  j = jwk(ec);
  auto y = *B64UrlDecode(j.y);
  y[31] ^= 1;  // off the curve
  j.y = B64UrlEncode(y);
  EXPECT_EQ(Outcome(JwkPublic(j, "ES256")), "oidc_signature: bad EC point");

  j = jwk(ed);
  // An Ed25519 public key has 32 bytes, so 33 is one too many.
  j.x = B64UrlEncode(std::string(33, 'a'));
  EXPECT_EQ(Outcome(JwkPublic(j, "EdDSA")), "oidc_signature: bad Ed25519 key");

  j = jwk(ec);
  // Without an alg of its own the key isn't bound to one, so its type and curve must decide. An EC
  // key then fails for RS256, and one on P-384 fails for ES256.
  j.alg = "";
  EXPECT_EQ(Outcome(JwkPublic(j, "RS256")), "oidc_alg: key \"e\" (EC) can't verify RS256");
  j.crv = "P-384";
  EXPECT_EQ(Outcome(JwkPublic(j, "ES256")), "oidc_alg: key \"e\" (EC) can't verify ES256");

  // A signature of another length, or an ES256 key asked for RS256, never verifies.
  auto eckey = JwkPublic(jwk(ec), "ES256");
  // An ES256 signature in a JWS is exactly 64 bytes; one added byte must be refused even though
  // the first 64 are right.
  Bytes der_like = sig(ec);
  der_like.push_back(0);
  EXPECT_EQ(Outcome(VerifyJWS("ES256", *eckey, msg, der_like)),
            "oidc_signature: the ES256 signature doesn't verify");
  EXPECT_EQ(Outcome(VerifyJWS("RS256", *eckey, msg, sig(rsa))),
            "oidc_signature: the RS256 signature doesn't verify");
}

TEST(IssuerURL, Allowed) {
  // Plain http passes for loopback hosts alone: localhost, 127.x addresses and ::1. The scheme may
  // be in capitals, but the name localhost may not. A query, a fragment or an absent host makes
  // the text no issuer URL.
  struct Case {
    std::string url;
    std::string want;
  } cases[] = {
      {"https://login.example.com/tenant/v2.0", "ok"},
      {"HTTPS://login.example.com", "ok"},
      {"http://localhost:8080", "ok"},
      {"http://127.0.0.1", "ok"},
      {"http://127.1.2.3:9000/x", "ok"},
      {"http://[::1]:9000", "ok"},
      {"http://LOCALHOST", "oidc_issuer: issuer \"http://LOCALHOST\" must be https"},
      {"http://example.com", "oidc_issuer: issuer \"http://example.com\" must be https"},
      {"ftp://example.com", "oidc_issuer: issuer \"ftp://example.com\" must be https"},
      {"https://example.com/?a=b", "oidc_issuer: issuer \"https://example.com/?a=b\" isn't a URL"},
      {"https://example.com/#f", "oidc_issuer: issuer \"https://example.com/#f\" isn't a URL"},
      {"https:///path", "oidc_issuer: issuer \"https:///path\" isn't a URL"},
      {"example.com", "oidc_issuer: issuer \"example.com\" isn't a URL"},
      {"", "oidc_issuer: issuer \"\" isn't a URL"},
  };
  for (const auto& c : cases) EXPECT_EQ(Outcome(IssuerURLAllowed(c.url)), c.want) << c.url;
}

TEST_F(OidcTest, DiscoveryMustNameTheIssuer) {
  // A trailing slash makes a different issuer. The rule and the token agree on it here, so the
  // refusal must come from the discovery document, which names the form without it.
  rules_[0].issuer = idp_.base() + "/";
  const std::string token = ec_->Sign(Claims({{"iss", Str(idp_.base() + "/")}}));
  EXPECT_EQ(Outcome(Verify(token)), "oidc_issuer: discovery names issuer \"" + idp_.base() +
                                        "\", not \"" + idp_.base() + "/\"");
  idp_.SetDiscoveryIssuer(idp_.base() + "/");
  // Succeeds at the same clock time as the refusal before it, so a failed discovery isn't
  // remembered.
  EXPECT_EQ(Outcome(Verify(token)), "ok");

  idp_.SetDiscoveryIssuer("");
  rules_[0].issuer = idp_.base();
  // The address of the key set is held to the same https rule as the issuer.
  idp_.SetJwksUri("http://keys.example.com/jwks");
  EXPECT_EQ(Outcome(Verify(ec_->Sign(Claims()))),
            "oidc_issuer: jwks_uri \"http://keys.example.com/jwks\" must be https");
}

TEST_F(OidcTest, CacheRefetchesAfterTTLAndForUnknownKidsAtMostEveryMinRefetch) {
  ASSERT_EQ(Outcome(Verify(ec_->Sign(Claims()))), "ok");
  ASSERT_EQ(idp_.jwks_fetches(), 1);

  // Rotation: the provider now signs with e2. Within MinRefetch the old set answers.
  idp_.Publish({ec2_});
  // 20 s after the first fetch is too soon to fetch again for an unknown kid, so e2 isn't found
  // yet and the count stays at 1.
  now_ = kNow + 20s;
  // Moves iat and exp along with now_, so that these tokens never fail on time and the outcome
  // depends on the keys alone.
  const auto rotated = [&] {
    const auto off = std::chrono::duration_cast<std::chrono::seconds>(now_ - kNow);
    return ec2_->Sign(Claims({{"iat", At(off)}, {"exp", At(off + 300s)}}));
  };
  EXPECT_EQ(Outcome(Verify(rotated())), "oidc_signature: no key \"e2\" at " + idp_.base());
  EXPECT_EQ(idp_.jwks_fetches(), 1);
  EXPECT_EQ(Outcome(Verify(ec_->Sign(Claims()))), "ok");  // e1 still cached

  // Now the set is old enough for an unknown kid to cause a fetch, long before its TTL ends.
  now_ = kNow + 31s;
  EXPECT_EQ(Outcome(Verify(rotated())), "ok");
  EXPECT_EQ(idp_.jwks_fetches(), 2);
  // The old key is gone from the new set, and the set is too young to fetch again.
  EXPECT_EQ(Outcome(Verify(ec_->Sign(Claims({{"iat", At(31s)}})))),
            "oidc_signature: no key \"e1\" at " + idp_.base());
  EXPECT_EQ(idp_.jwks_fetches(), 2);

  // Within TTL no fetch; past it one.
  now_ = kNow + 31s + 9min;
  EXPECT_EQ(Outcome(Verify(rotated())), "ok");
  EXPECT_EQ(idp_.jwks_fetches(), 2);
  // Counted from the second fetch at 31 s, not from the first: 10 min 1 s later that set is past
  // its TTL.
  now_ = kNow + 31s + 10min + 1s;
  EXPECT_EQ(Outcome(Verify(rotated())), "ok");
  EXPECT_EQ(idp_.jwks_fetches(), 3);
  // Each key-set fetch went with a discovery of its own, so both counts are 3.
  EXPECT_EQ(idp_.discovery_fetches(), 3);
}

TEST_F(OidcTest, FailedFetchKeepsTheOldSetAndTriesAgain) {
  ASSERT_EQ(Outcome(Verify(ec_->Sign(Claims()))), "ok");
  // From here on the provider answers with errors, while the cache still holds the set from the
  // first call.
  idp_.SetStatus(500);
  // Past the TTL, so each call tries to fetch; the old set answers when that fails.
  now_ = kNow + 11min;
  const std::string token = ec_->Sign(Claims({{"iat", At(11min)}, {"exp", At(20min)}}));
  EXPECT_EQ(Outcome(Verify(token)), "ok");
  EXPECT_EQ(Outcome(Verify(token)), "ok");
  // No negative caching: every call past the TTL asks again.
  EXPECT_EQ(idp_.discovery_fetches(), 3);
  idp_.SetStatus(200);
  EXPECT_EQ(Outcome(Verify(token)), "ok");
  // One fetch at the start, two that failed and this one make 4. The key set was fetched just
  // twice, because a failed discovery ends the attempt before it.
  EXPECT_EQ(idp_.discovery_fetches(), 4);
  EXPECT_EQ(idp_.jwks_fetches(), 2);
}

TEST_F(OidcTest, FetchFailuresWithoutACachedSetArePlainErrors) {
  const std::string disc = idp_.base() + "/.well-known/openid-configuration";
  // Nothing is cached yet, so there is no old set to fall back on and the fetch error comes out
  // itself.
  idp_.SetStatus(503);
  auto got = Verify(ec_->Sign(Claims()));
  EXPECT_EQ(Outcome(got), "error: oidc: fetch " + disc + ": HTTP 503");
  // Callers can tell an unreachable provider from a refused token by this: a fetch error isn't of
  // the refused kind.
  EXPECT_FALSE(Is(got.error(), kErrRefused));
  idp_.SetStatus(200);

  // An issuer nobody answers for.
  std::string dead;
  {
    // Lives only in this block. Its address is kept after it is gone, so that nothing answers
    // there.
    TestIdp gone;
    dead = gone.base();
  }
  rules_ = {
      Rule{.id = "r", .issuer = dead, .client_id = "c1", .value = "admins", .role = Role::kAdmin}};
  got = Verify(ec_->Sign(Claims({{"iss", Str(dead)}})));
  ASSERT_FALSE(got);
  EXPECT_FALSE(Is(got.error(), kErrRefused));
  // Only the start is compared, because the rest is the connection's own error text.
  const std::string prefix = "oidc: fetch " + dead + "/.well-known/openid-configuration: Get \"";
  EXPECT_EQ(got.error().text().substr(0, prefix.size()), prefix) << got.error().text();
}

TEST_F(OidcTest, SlowIssuerTimesOut) {
  idp_.SetDelay(3s);
  // The provider waits 3 s and this client gives up after 200 ms. The bound of 2 s below proves
  // that the call didn't sit out the delay.
  cache_->HTTP = std::make_shared<net::HttpClient>(net::ClientOptions{.timeout = 200ms});
  const auto start = std::chrono::steady_clock::now();
  auto got = Verify(ec_->Sign(Claims()));
  ASSERT_FALSE(got);
  // The timeout must stay recognizable through the layers above it, and must not turn into a
  // refusal.
  EXPECT_TRUE(Is(got.error(), kErrDeadlineExceeded)) << got.error().text();
  EXPECT_FALSE(Is(got.error(), kErrRefused));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // The caller's deadline bounds the default client as well.
  cache_->HTTP = nullptr;
  // This time the limit comes from the context handed to Verify, which therefore has to reach the
  // fetch.
  got = oidc_->Verify(Context::Background().WithTimeout(200ms), "org_a", ec_->Sign(Claims()),
                      {.Nonce = "n1"});
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), kErrDeadlineExceeded)) << got.error().text();
}

TEST_F(OidcTest, KeySetBodyLimit) {
  // A complete set; the spaces added behind it are valid JSON whitespace and bring the body to the
  // limit exactly.
  const std::string keys = "{\"keys\":[" + ec_->Jwk() + "]}";
  // Exactly at the limit still decodes.
  idp_.PublishRaw(keys + std::string(kFetchBodyLimit - keys.size(), ' '));
  EXPECT_EQ(Outcome(Verify(ec_->Sign(Claims()))), "ok");

  // One byte over is cut at the limit and no longer decodes.
  JWKSCache fresh;
  // The fixture's cache already holds this issuer's set and wouldn't fetch again, so a new cache
  // is used, on the same clock.
  fresh.Now = [this] { return now_; };
  // The spaces stand before the closing "]}", so the cut drops the end and leaves the array open,
  // which gives the parse error below.
  idp_.PublishRaw("{\"keys\":[" + ec_->Jwk() + std::string(kFetchBodyLimit, ' ') + "]}");
  auto got = fresh.Key(Context::Background(), idp_.base(), "e1", "ES256");
  EXPECT_EQ(Outcome(got), "error: unexpected end of JSON input");
}

TEST_F(OidcTest, ConcurrentVerificationsShareOneCache) {
  // A real clock and a 1 ms TTL make the threads refetch and replace the
  // issuer's entry while others read it.
  cache_->Now = [] { return korvel::Now(); };
  // So short that the set runs out again and again while the threads are verifying.
  cache_->TTL = 1ms;
  OIDCOptions real_clock = Options();
  // The verifier and the cache must both leave the fixed clock, as the token below is dated by the
  // real one.
  real_clock.Now = [] { return korvel::Now(); };
  oidc_.emplace(std::move(real_clock));
  const int64_t t = UnixSeconds(korvel::Now());
  const std::string token =
      ed_->Sign(Claims({{"iat", std::to_string(t)}, {"exp", std::to_string(t + 600)}}));
  // The threads count successes instead of asserting; the total is compared once they have all
  // been joined.
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      // 8 threads with 15 calls each make the 120 expected below, so not one call may fail during
      // a refetch.
      for (int k = 0; k < 15; ++k)
        if (Verify(token)) ++ok;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 120);
  // Without at least one refetch the test would have shown nothing about replacing an entry in
  // use.
  EXPECT_GT(idp_.jwks_fetches(), 1);
}

TEST_F(OidcTest, ConfigurationAndRuleSourceErrors) {
  OIDC bare(OIDCOptions{});
  // The token "x" is malformed too, but the configuration is checked first.
  EXPECT_EQ(Outcome(bare.Verify(Context::Background(), "org_a", "x", {})),
            "oidc_unconfigured: no rule source or JWKS cache");
  // The options hold no nonce, which would be refused later; the rule source's error comes out
  // first.
  EXPECT_EQ(Outcome(oidc_->Verify(Context::Background(), "org_b", ec_->Sign(Claims()), {})),
            "error: rules: no org org_b");
  // Garbage never crashes and never fetches.
  for (const std::string& junk :
       std::vector<std::string>{"", ".", "..", "a.b.c", std::string("\xff.\x00.x", 5)})
    EXPECT_EQ(Outcome(Verify(junk)).substr(0, 15), "oidc_malformed:") << junk;
  EXPECT_EQ(idp_.discovery_fetches(), 0);
}

}  // namespace oidc_test
}  // namespace korvel::auth
