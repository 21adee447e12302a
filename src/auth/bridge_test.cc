/*
 * Runs VerifyBridgeToken against a local test identity provider with a fixed clock. The fixture
 * signs claims that pass by default, and a test overrides single claims or rule fields to reach
 * one outcome. Expected texts are compared in full, so they pin both the wording of a refusal and
 * which check speaks first.
 */
#include "auth/bridge.h"

#include <gtest/gtest.h>

#include "auth/test_util.h"
#include "auth/testing/idp.h"

namespace korvel::auth {
namespace {

using namespace std::chrono_literals;
using testing::Outcome;
using testing::TestIdp;
using testing::TestKey;

// Both the verifier and the key cache use this instant, so the time limits below don't depend on
// when the tests run.
const Time kNow = *ParseRFC3339("2026-05-01T12:00:00Z");

class BridgeTest : public ::testing::Test {
 protected:
  // The key is made once and shared by the suite's tests; the provider, cache and rule are
  // members, so they are new for each test.
  static void SetUpTestSuite() { key_ = new TestKey("ES256", "b1"); }
  static void TearDownTestSuite() { delete key_; }
  // Keys are published and the rule is rebuilt per test, so a test may change rule_ or the
  // provider without affecting the next one.
  void SetUp() override {
    idp_.Publish({key_});
    cache_.Now = [] { return kNow; };
    rule_ = {.issuer = idp_.base(), .audiences = {"api://bridge", "bridge2"}, .role = "Tech"};
  }

  // Claims with members replaced or added ("-" removes one).
  std::string Claims(const testing::RawMembers& over = {}) const {
    // Values are raw JSON text: strings bring their own quotes, while times and lists go in as
    // they are. That lets a case change a claim's type, such as roles from a list to a string.
    return testing::ObjectJson({{"iss", "\"" + idp_.base() + "\""},
                                {"aud", "\"api://bridge\""},
                                {"exp", At(600s)},
                                {"iat", At(-60s)},
                                {"roles", "[\"Reader\",\"Tech\"]"},
                                {"oid", "\"o-1\""},
                                {"sub", "\"s-1\""},
                                {"preferred_username", "\"tech@example.com\""}},
                               over);
  }
  // Unix seconds relative to the fixed clock: At(-60s) is 11:59:00 on that day.
  static std::string At(std::chrono::seconds off) {
    return std::to_string(UnixSeconds(kNow) + off.count());
  }
  Result<BridgeClaims> Verify(const std::string& token) {
    return VerifyBridgeToken(Context::Background(), cache_, token, kNow, rule_);
  }

  static TestKey* key_;
  TestIdp idp_;
  JWKSCache cache_;
  BridgeTechRule rule_;
};
TestKey* BridgeTest::key_;

TEST_F(BridgeTest, NamesTheTechnician) {
  auto got = Verify(key_->Sign(Claims()));
  ASSERT_EQ(Outcome(got), "ok");
  EXPECT_EQ(got->iss, idp_.base());
  EXPECT_EQ(got->sub, "o-1");
  EXPECT_EQ(got->upn, "tech@example.com");

  // Without the preferred claims, the subject comes from sub and the name from upn.
  got = Verify(key_->Sign(Claims({{"oid", "-"}, {"preferred_username", "-"}, {"upn", "\"u@x\""}})));
  ASSERT_EQ(Outcome(got), "ok");
  EXPECT_EQ(got->sub, "s-1");
  EXPECT_EQ(got->upn, "u@x");

  // A token with no user name at all is still accepted, with an empty upn.
  got = Verify(key_->Sign(Claims({{"preferred_username", "-"}})));
  ASSERT_EQ(Outcome(got), "ok");
  EXPECT_EQ(got->upn, "");
}

TEST_F(BridgeTest, IncompleteRuleRefusesBeforeTheToken) {
  // The three rules lack the role, the audiences and the issuer, in that order.
  for (BridgeTechRule r : {BridgeTechRule{.issuer = idp_.base(), .audiences = {"a"}},
                           BridgeTechRule{.issuer = idp_.base(), .role = "Tech"},
                           BridgeTechRule{.audiences = {"a"}, .role = "Tech"}}) {
    rule_ = r;
    // The token is malformed as well, so this text shows that the rule is judged first.
    EXPECT_EQ(Outcome(Verify("not even a token")),
              "bridge_tech_rule: the org has no complete bridge_tech_issuer rule");
  }
  // No discovery request was made, so an incomplete rule costs no network traffic.
  EXPECT_EQ(idp_.discovery_fetches(), 0);
}

// The refusals follow the order of the checks, with passing neighbours at the limits. With 30
// seconds of skew, an exp 31 seconds past is refused and 29 passes; an iat 25 seconds ahead passes
// and 35 doesn't. An iat of 24 hours and one second is refused, so the skew doesn't extend the
// maximum age.
TEST_F(BridgeTest, RefusalsInOrder) {
  const std::string iat = "oidc_iat: iat is missing, in the future or older than 24h0m0s";
  struct Case {
    const char* name;
    std::string token;
    std::string want;
  } cases[] = {
      {"no token", "", "bridge_tech_token: no token: the bridge must forward the tech's own token"},
      {"not a JWS", "a.b", "oidc_malformed: not a compact JWS"},
      {"alg", key_->SignRaw(R"({"alg":"HS256"})", Claims()),
       "oidc_alg: alg \"HS256\" is not allowed"},
      {"crit", key_->SignRaw(R"({"alg":"ES256","crit":["x"]})", Claims()),
       "oidc_malformed: crit header parameters are not supported"},
      {"issuer", key_->Sign(Claims({{"iss", "\"https://evil.example\""}})),
       "oidc_issuer: issuer \"https://evil.example\" isn't the org's bridge-tech issuer"},
      {"unknown kid", key_->SignRaw(R"({"alg":"ES256","kid":"zz"})", Claims()),
       "oidc_signature: no key \"zz\" at " + idp_.base()},
      {"expired", key_->Sign(Claims({{"exp", At(-31s)}})),
       "oidc_expired: the token is expired or has no exp"},
      {"exp in skew", key_->Sign(Claims({{"exp", At(-29s)}})), "ok"},
      {"no exp", key_->Sign(Claims({{"exp", "-"}})),
       "oidc_expired: the token is expired or has no exp"},
      {"nbf", key_->Sign(Claims({{"nbf", At(31s)}})), "oidc_nbf: the token isn't valid yet"},
      {"iat 25s ahead", key_->Sign(Claims({{"iat", At(25s)}})), "ok"},
      {"iat 35s ahead", key_->Sign(Claims({{"iat", At(35s)}})), iat},
      {"iat too old", key_->Sign(Claims({{"iat", At(-24h - 1s)}})), iat},
      {"no iat", key_->Sign(Claims({{"iat", "-"}})), iat},
      {"audience", key_->Sign(Claims({{"aud", R"(["x","y"])"}})),
       "oidc_audience: aud [x y] isn't the org's bridge-tech audience"},
      {"second audience", key_->Sign(Claims({{"aud", R"(["x","bridge2"])"}})), "ok"},
      {"role as string", key_->Sign(Claims({{"roles", "\"Tech\""}})), "ok"},
      {"role missing", key_->Sign(Claims({{"roles", "[\"Reader\"]"}})),
       "oidc_role: the token doesn't carry the \"Tech\" role"},
      {"no subject", key_->Sign(Claims({{"oid", "-"}, {"sub", "\"\""}})),
       "oidc_malformed: no oid or sub claim"},
      {"any tid without tenant", key_->Sign(Claims({{"tid", "\"t9\""}})), "ok"},
  };
  // The case name is printed on failure, since the loop gives every case the same source position.
  for (const auto& c : cases) EXPECT_EQ(Outcome(Verify(c.token)), c.want) << c.name;
}

TEST_F(BridgeTest, TenantRoleClaimAndMaxAge) {
  rule_.tenant = "t1";
  EXPECT_EQ(Outcome(Verify(key_->Sign(Claims({{"tid", "\"t1\""}})))), "ok");
  EXPECT_EQ(Outcome(Verify(key_->Sign(Claims({{"tid", "\"t2\""}})))),
            "oidc_tenant: tid \"t2\" isn't the org's tenant");
  // An absent tid reads as empty text and is refused like a wrong one once the rule sets a tenant.
  EXPECT_EQ(Outcome(Verify(key_->Sign(Claims()))), "oidc_tenant: tid \"\" isn't the org's tenant");
  rule_.tenant = "";

  rule_.role_claim = "wids";
  // The token still has "Tech" under "roles", which no longer counts when another claim is
  // configured.
  EXPECT_EQ(Outcome(Verify(key_->Sign(Claims()))),
            "oidc_role: the token doesn't carry the \"Tech\" role");
  EXPECT_EQ(Outcome(Verify(key_->Sign(Claims({{"wids", "[\"Tech\"]"}})))), "ok");
  rule_.role_claim = "";

  // Two hours old: beyond a 90 minute limit but well within 24 hours, so one token serves both the
  // refusal and the fallback.
  const std::string old = key_->Sign(Claims({{"iat", At(-2h)}}));
  rule_.max_age = "90m";
  EXPECT_EQ(Outcome(Verify(old)), "oidc_iat: iat is missing, in the future or older than 1h30m0s");
  rule_.max_age = "1h30m";
  // An age of exactly the maximum is accepted.
  EXPECT_EQ(Outcome(Verify(key_->Sign(Claims({{"iat", At(-90min)}})))), "ok");
  // Unusable maximum ages mean 24 hours.
  for (std::string bad : {"0s", "-5m", "soon", "0"}) {
    rule_.max_age = bad;
    // Passing at 2 hours and failing at 25 shows that the fallback is a real limit and not the
    // absence of one.
    EXPECT_EQ(Outcome(Verify(old)), "ok") << bad;
    EXPECT_EQ(Outcome(Verify(key_->Sign(Claims({{"iat", At(-25h)}})))),
              "oidc_iat: iat is missing, in the future or older than 24h0m0s")
        << bad;
  }
}

TEST_F(BridgeTest, FetchErrorsPassThrough) {
  idp_.SetStatus(502);
  // The token itself is good; only the provider's answer fails. The outcome therefore starts with
  // "error:" and not with a refusal code, which keeps an outage apart from a bad token.
  auto got = Verify(key_->Sign(Claims()));
  EXPECT_EQ(Outcome(got),
            "error: oidc: fetch " + idp_.base() + "/.well-known/openid-configuration: HTTP 502");
}

}  // namespace
}  // namespace korvel::auth
