/*
 * Tests the signer's rule source, passkey lookup and shared verifier slots against a real
 * database, a test identity provider and a software authenticator. Some tests call the rule source
 * or the lookup directly; others let techVerifiers fill a service and then verify tokens or
 * assertions through its slots. The last two look at sharing: concurrent first use, which key-set
 * cache the bridge gets, and whether the lock is free while a verification runs.
 */
#include "signer/tech/verifiers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "auth/refusal.h"
#include "auth/testing/authenticator.h"
#include "auth/testing/idp.h"
#include "base/mutex.h"
#include "base/random.h"
#include "signer/tech/tech_testing.h"

namespace korvel::signer {
namespace {

using namespace std::chrono_literals;
using auth::testing::SoftAuthenticator;
using auth::testing::TestIdp;
using auth::testing::TestKey;

class VerifiersTest : public testing::TechFixture {
 protected:
  void SetUp() override {
    TechFixture::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before svc is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // Must be set before techVerifiers runs: it reads the RP only while filling an empty passkey
    // slot, so a later change would not reach the verifier.
    svc.Cfg.RP = {.id = std::string(auth::testing::kTestRpId)};
  }
  // mfa is stored as the JSON text given, so "null" is a JSON null and not an SQL NULL; an empty
  // home becomes SQL NULL.
  void SeedRule(const OrgID& org, std::string_view id, std::string_view issuer,
                std::string_view mfa, std::string_view home) {
    Sql(fmt::format(
        "INSERT INTO oidc_trust_rules (org_id, id, issuer, client_id, claim, value, role, "
        "mfa_claim, home_org) VALUES ('{}', '{}', '{}', 'c1', 'groups', 'techs', 'tech', '{}', {})",
        org, id, issuer, mfa, home.empty() ? "NULL" : fmt::format("'{}'", home)));
  }
  // Dated by the fixture's clock, not the wall clock. auth_age_s moves only auth_time back: with
  // 7200 the user signed in two hours ago, yet the token was issued now and has 300 s left.
  std::string IDToken(const TestKey& key, const TestIdp& idp, int64_t auth_age_s = 0) {
    int64_t now = UnixSeconds(clock);
    return key.Sign(fmt::format(
        R"({{"iss":"{}","sub":"u1","aud":"c1","exp":{},"iat":{},"auth_time":{},"nonce":"n1","groups":["techs"]}})",
        idp.base(), now + 300, now, now - auth_age_s));
  }
};

// An OIDC verifier of another kind, which has no key-set cache to share.
class OtherOIDC : public auth::OIDCVerifier {
 public:
  Result<auth::OIDCClaims> Verify(const Context&, std::string_view, std::string_view,
                                  const auth::VerifyOpts&) const override {
    return Fail("not used");
  }
  Result<auth::OIDCClaims> VerifyIDToken(const Context&, std::string_view, std::string_view,
                                         std::string_view) const override {
    return Fail("not used");
  }
};

TEST_F(VerifiersTest, RuleSourceReadsRulesAndMaxAuthAge) {
  OrgID org = SeedOrg();
  OrgID other = SeedOrg();
  // The rules are inserted as r2, r1, r3, so that the order expected below can't come from
  // insertion order.
  SeedRule(org, "r2", "https://idp.b", R"({"amr": ["hwk", "mfa"]})", other);
  SeedRule(org, "r1", "https://idp.a", "null", "");
  // A string stands where a list belongs; the rule must still be returned, because decoding errors
  // in this column are ignored.
  SeedRule(org, "r3", "https://idp.c", R"({"amr": "not a list"})", "");
  auth::RuleSource rules = signerRuleSource(svc.DB);

  auto p = rules(ctx, org);
  ASSERT_TRUE(p) << p.error().text();
  ASSERT_EQ(p->Rules.size(), 3u);
  EXPECT_EQ(p->Rules[0].id, "r1");  // by rule id
  EXPECT_EQ(p->Rules[0].home_org, "");
  EXPECT_TRUE(p->Rules[0].mfa_claim.empty());
  EXPECT_EQ(p->Rules[1].home_org, other.Text());
  EXPECT_EQ(p->Rules[1].mfa_claim, (auth::MfaClaims{{"amr", {"hwk", "mfa"}}}));
  EXPECT_EQ(p->Rules[1].issuer, "https://idp.b");
  EXPECT_EQ(p->Rules[1].role, Role::kTech);
  EXPECT_EQ(p->Rules[2].id, "r3");  // an odd MFA value is not refused
  // No maximum is stored yet, and an absent one means no limit.
  EXPECT_EQ(p->MaxAuthAge, Duration{0});

  struct Case {
    const char* stored;
    // "0" is a readable duration and means no limit, while "soon" can't be read and gives 24 h, so
    // a damaged value never lifts the limit.
    Duration want;
  } ages[] = {{R"("2h")", 2h}, {R"("0")", Duration{0}}, {R"("soon")", 24h}};
  for (const Case& c : ages) {
    SeedSetting(org, "oidc_max_auth_age", c.stored);
    // The same rule source is asked again after each change, so a result kept from an earlier call
    // would fail here.
    auto q = rules(ctx, org);
    ASSERT_TRUE(q) << q.error().text();
    EXPECT_EQ(q->MaxAuthAge, c.want) << c.stored;
  }

  auto none = rules(ctx, "org_not_here");
  ASSERT_FALSE(none);
  // The store's own error comes through; an unknown org is not treated as one without rules.
  EXPECT_EQ(none.error().text(), "no such org");
}

TEST_F(VerifiersTest, TheOIDCVerifierChecksTokensAgainstTheStoredRules) {
  TestIdp idp;
  TestKey key("ES256", "e1");
  idp.Publish({&key});
  OrgID org = SeedOrg();
  // The rule's issuer is the test provider's base address, which is also the token's iss claim, so
  // the two match.
  SeedRule(org, "r1", idp.base(), "{}", "");
  techVerifiers(svc);
  ASSERT_TRUE(svc.OIDC);

  auto claims = svc.OIDC->VerifyIDToken(ctx, org, IDToken(key, idp), "n1");
  ASSERT_TRUE(claims) << claims.error().text();
  EXPECT_EQ(claims->Issuer, idp.base());
  EXPECT_EQ(claims->Subject, "u1");
  ASSERT_EQ(claims->Rules.size(), 1u);
  EXPECT_EQ(claims->Rules[0].home_org, "");

  // The org's maximum auth age is read at each verification.
  SeedSetting(org, "oidc_max_auth_age", R"("1h")");
  // The sign-in is 7200 s old against a limit of 3600 s. The token has not expired, so its auth
  // age is the reason for the refusal.
  auto old = svc.OIDC->VerifyIDToken(ctx, org, IDToken(key, idp, 7200), "n1");
  ASSERT_FALSE(old);
  const Refusal* r = AsRefusal(old.error());
  ASSERT_TRUE(r) << old.error().text();
  EXPECT_EQ(r->Code, "oidc_auth_age");
}

TEST_F(VerifiersTest, PasskeyLookupAndTheSeenVerifier) {
  std::string user = NewUser();
  SoftAuthenticator authr;
  // The stored count of 5 is the baseline for the three assertions below, which carry 5, 9 and 4.
  Sql(fmt::format(
      "INSERT INTO passkeys (user_id, credential_id, public_key, sign_count, backup_eligible, "
      "user_handle) VALUES ('{}', {}, {}, 5, false, '\\x0102')",
      user, testing::SqlBytes(authr.credential_id()), testing::SqlBytes(authr.CoseKey())));

  auto lookup = signerCredentialLookup(svc.DB);
  auto missing = lookup(ctx, RandomBytes(16));
  ASSERT_TRUE(missing) << missing.error().text();
  // An unknown id is a success holding no credential; the outer result would fail only for a real
  // store error.
  EXPECT_FALSE(*missing);
  auto found = lookup(ctx, authr.credential_id());
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->ID, authr.credential_id());
  EXPECT_EQ((*found)->PublicKey, authr.CoseKey());
  EXPECT_EQ((*found)->SignCount, 5u);
  EXPECT_EQ((*found)->UserID, user);
  EXPECT_EQ((*found)->UserHandle, (Bytes{1, 2}));
  EXPECT_EQ((*found)->BackupEligible, false);
  EXPECT_TRUE((*found)->AAGUID.empty());

  techVerifiers(svc);
  ASSERT_TRUE(svc.Passkeys);
  Bytes challenge = RandomBytes(32);
  // The stored count itself passes (an assertion seen once already), and
  // nothing is written back.
  std::string same = authr.Assert(challenge, {}, {.count = 5, .user_handle = {1, 2}});
  // The org need not exist: the credential lookup runs unscoped and ignores it.
  auto who = svc.Passkeys->VerifyAssertion(ctx, "org_any", AsBytes(same), challenge);
  ASSERT_TRUE(who) << who.error().text();
  EXPECT_EQ(*who, user);
  std::string ahead = authr.Assert(challenge, {}, {.count = 9, .user_handle = {1, 2}});
  ASSERT_TRUE(svc.Passkeys->VerifyAssertion(ctx, "org_any", AsBytes(ahead), challenge));
  // Still 5 after an assertion with count 9 was accepted, so the signer has left the stored
  // counter alone.
  EXPECT_EQ(Value(fmt::format("SELECT sign_count FROM passkeys WHERE user_id = '{}'", user)), "5");
  // One below the stored 5, which is refused even though a repeated count passes.
  std::string behind = authr.Assert(challenge, {}, {.count = 4, .user_handle = {1, 2}});
  auto back = svc.Passkeys->VerifyAssertion(ctx, "org_any", AsBytes(behind), challenge);
  ASSERT_FALSE(back);
  ASSERT_TRUE(AsRefusal(back.error()));
  EXPECT_EQ(AsRefusal(back.error())->Code, "passkey_counter");
}

TEST_F(VerifiersTest, BuiltOnceUnderTheLockAndKeptAfterwards) {
  // No store: building must not read anything.
  Service s;
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element and the vector never
  // reallocates under them.
  std::vector<std::pair<auth::OIDCVerifier*, auth::PasskeyVerifier*>> seen(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      techVerifiers(s);
      // Read without the lock, which is sound because a filled slot is not replaced and this
      // thread's techVerifiers call has already passed through the lock.
      seen[i] = {s.OIDC.get(), s.Passkeys.get()};
    });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(s.OIDC && s.Passkeys);
  // All eight threads must have seen the same pair, whichever of them built it.
  for (const auto& p : seen) EXPECT_EQ(p, seen[0]);
  techVerifiers(s);
  EXPECT_EQ(s.OIDC.get(), seen[0].first);

  // The bridge shares the OIDC verifier's cache and makes none of its own.
  auto cache = bridgeJWKS(s);
  ASSERT_TRUE(cache);
  // The cast to a reference throws if the slot holds another kind of verifier, so this also checks
  // the type.
  EXPECT_EQ(cache, dynamic_cast<auth::OIDC&>(*s.OIDC).JWKS());
  {
    MutexLock lock(s.verifiersMu);
    EXPECT_FALSE(s.jwks);
  }

  // A slot filled before is left as it is; an OIDC verifier without a
  // cache to share gives the bridge the service's own, made once.
  Service t;
  auto other = std::make_shared<OtherOIDC>();
  t.OIDC = other;
  // The slots are filled independently: OIDC is taken, but Passkeys is still empty and gets a
  // verifier.
  techVerifiers(t);
  EXPECT_EQ(t.OIDC, other);
  EXPECT_TRUE(t.Passkeys);
  auto own = bridgeJWKS(t);
  ASSERT_TRUE(own);
  {
    // Held only for this block, since the bridgeJWKS call after it takes the same mutex.
    MutexLock lock(t.verifiersMu);
    EXPECT_EQ(own, t.jwks);
  }
  EXPECT_EQ(bridgeJWKS(t), own);
}

TEST_F(VerifiersTest, TheLockIsNotHeldWhileAVerificationRuns) {
  TestIdp idp;
  TestKey key("ES256", "e1");
  idp.Publish({&key});
  // Slows the key fetch, so that the verification below is still running when the lock is tried.
  idp.SetDelay(700ms);
  OrgID org = SeedOrg();
  SeedRule(org, "r1", idp.base(), "{}", "");
  // Fills the slots before the thread starts, so the timed call below finds them full and measures
  // only the wait for the lock.
  techVerifiers(svc);
  std::atomic<bool> done{false};
  std::thread slow([&] {
    auto r = svc.OIDC->VerifyIDToken(ctx, org, IDToken(key, idp), "n1");
    EXPECT_TRUE(r) << r.error().text();
    done = true;
  });
  // Gives the thread time to reach the fetch. About 400 ms of the 700 ms delay then remain, so
  // calls that had to wait for the verification would overrun the 200 ms allowed below.
  std::this_thread::sleep_for(300ms);
  auto start = std::chrono::steady_clock::now();
  techVerifiers(svc);
  (void)bridgeJWKS(svc);
  auto took = std::chrono::steady_clock::now() - start;
  // Checked before the join; a verification that had already ended would make the timing prove
  // nothing.
  EXPECT_FALSE(done.load());  // the verification is still fetching keys
  EXPECT_LT(took, 200ms);
  slow.join();
}

}  // namespace
}  // namespace korvel::signer
