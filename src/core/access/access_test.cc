/*
 * Tests how a signed request's counter is checked against the key's stored replay window, and how
 * passkey and SSO proofs resolve to a person. The fixture seeds an org for each test. Accept seals
 * a request and runs acceptKey in an org transaction, and Stored reads back the row it left; Prove
 * calls VerifyProof directly. Many refusals are compared as text, so rewording one in the core
 * breaks tests here.
 */
#include "core/identity/access.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "auth/testing/authenticator.h"
#include "base/identity_key_state.h"
#include "base/test_ids.h"
#include "core/access/test_access_fixture.h"
#include "core/service/errors.h"
#include "protocol/answers.h"

namespace korvel::core {
namespace {

using auth::testing::SoftAuthenticator;
using testing::DeviceKey;

class AccessTest : public testing::AccessFixture {
 protected:
  void SetUp() override {
    AccessFixture::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so without this
    // check SeedOrg would run on a fixture that isn't ready.
    if (IsSkipped() || HasFatalFailure()) return;
    org = SeedOrg();
  }
  // A request from d with counter ctr, passed to acceptKey in org.
  Status Accept(DeviceKey& d, uint64_t ctr,
                std::optional<IdentityKeyKind> kind = IdentityKeyKind::kTpm) {
    protocol::ReqCommon body = access.Common(d, "admin-signin", NamedOrg(org));
    body.ctr = ctr;
    auto v = access.Seal(d, "admin-signin", body);
    if (!v) return Fail(v.error());
    // acceptKey's Status is also the transaction's result, so a refusal reaches InOrg as an error
    // and its writes aren't kept.
    return core.DB->InOrg(ctx, org,
                          [&](store::Tx& tx) -> Status { return acceptKey(ctx, tx, *v, kind); });
  }
  // Writes a window straight into the key's row so a case can start from a chosen state. The row
  // must exist already: for an unknown kid the UPDATE matches nothing and the window isn't set.
  void Window(const DeviceKey& d, int64_t hwm, int64_t bitmap) {
    Sql(fmt::format("UPDATE identity_keys SET ctr_hwm = {}, ctr_bitmap = {} WHERE kid = '{}'", hwm,
                    bitmap, d.kid));
  }
  // Reads the row as "hwm bitmap status kind". The coalesce is needed because joining a NULL kind
  // with || would make the whole string NULL.
  std::string Stored(const DeviceKey& d) {
    return Value(fmt::format(
        "SELECT ctr_hwm || ' ' || ctr_bitmap || ' ' || status || ' ' || coalesce(kind, '-') "
        "FROM identity_keys WHERE kid = '{}'",
        d.kid));
  }
  std::string org;

  // For the proof tests.
  Result<Proof> Prove(protocol::UserAuth a, std::string nonce = "") {
    // An empty nonce stands for nonce_, so this helper can't be used to test an empty one.
    return VerifyProof(core, ctx, NamedOrg(org), nonce.empty() ? nonce_ : nonce, a);
  }
  std::string nonce_ = B64UrlEncode(RandomBytes(16));
};

// Bit i of the bitmap stands for counter hwm - i, so "100 1" means that only 100 is marked as
// used. 101 shifts the map by one and sets bit 0, giving binary 11, or 3. 164 shifts by 64, which
// pushes out every old bit and leaves 1. 37 lies 63 below and sets bit 63, the sign bit of the
// signed column, hence the cast from uint64_t. 36 lies 64 below and has no bit left.
TEST_F(AccessTest, CounterWindowFromHundred) {
  // The first counter refused for its size: kTop - 1 is still accepted.
  constexpr int64_t kTop = int64_t{1} << 62;
  struct Case {
    uint64_t ctr;
    std::string refusal;  // empty: accepted
    std::string stored;   // the window afterwards
  } cases[] = {
      {101, "", "101 3"},
      {164, "", "164 1"},
      {37, "", fmt::format("100 {}", static_cast<int64_t>((uint64_t{1} << 63) | 1))},
      {100, "counter already used", "100 1"},
      {36, "counter below the window", "100 1"},
      {kTop - 1, "", fmt::format("{} 1", kTop - 1)},
      {kTop, "counter at or above 2^62", "100 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ctr);
    DeviceKey d = access.Device();
    // This first accept creates the row that Window then overwrites.
    ASSERT_TRUE(Accept(d, 0));
    Window(d, 100, 1);
    Status st = Accept(d, c.ctr);
    if (c.refusal.empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      const auto* pe = As<protocol::ProtoError>(st.error());
      ASSERT_NE(pe, nullptr) << st.error().text();
      EXPECT_EQ(pe->Code, "replay");
      EXPECT_EQ(pe->Detail, c.refusal);
      // The refusal reports the unchanged high-water mark, 100, and also carries a nonce.
      EXPECT_EQ(pe->Resp.hwm, std::optional<uint64_t>(100));
      EXPECT_FALSE(pe->Resp.nonce.empty());
    }
    // Checked after refusals too: a refused counter must leave the window exactly as Window set
    // it.
    EXPECT_EQ(Stored(d), c.stored + " active tpm");
  }
}

TEST_F(AccessTest, FirstRequestRecordsTheKeyOnce) {
  for (std::string_view alg : {"es256", "ed25519"}) {
    DeviceKey d = access.Device(alg);
    ASSERT_TRUE(Accept(d, 0, IdentityKeyKind::kSoftware));
    // Counter 0 is a valid first counter: the mark is 0, and bit 0 records it as used.
    EXPECT_EQ(Stored(d), "0 1 active software");
    EXPECT_EQ(Value(fmt::format("SELECT alg FROM identity_keys WHERE kid = '{}'", d.kid)), alg);
    // The same counter again is a replay; a later request keeps the first kind.
    Status again = Accept(d, 0, IdentityKeyKind::kSoftware);
    ASSERT_FALSE(again);
    EXPECT_EQ(As<protocol::ProtoError>(again.error())->Detail, "counter already used");
    // Counter 1 moves the window to "1 3", but the kind stays software although this request says
    // browser.
    ASSERT_TRUE(Accept(d, 1, IdentityKeyKind::kBrowser));
    EXPECT_EQ(Stored(d), "1 3 active software");
  }
}

TEST_F(AccessTest, RefusalsLeaveNoTrace) {
  DeviceKey fresh = access.Device();
  // The key has never been seen, so a refused first request must not leave a row behind.
  ASSERT_FALSE(Accept(fresh, uint64_t{1} << 62));
  EXPECT_EQ(Count(fmt::format("FROM identity_keys WHERE kid = '{}'", fresh.kid)), 0);

  DeviceKey blocked = access.Device();
  ASSERT_TRUE(Accept(blocked, 5));
  Sql(fmt::format("UPDATE identity_keys SET status = 'blocked' WHERE kid = '{}'", blocked.kid));
  // Counter 6 is unused and above the mark, so only the blocked status can refuse it. The window
  // staying at "5 1" shows that the refused request didn't use up its counter.
  Status st = Accept(blocked, 6);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "refused by policy: this key is blocked");
  EXPECT_EQ(Stored(blocked), "5 1 blocked tpm");
}

using ProofTest = AccessTest;

TEST_F(ProofTest, PasskeyProofNamesThePerson) {
  for (std::string_view alg : {"ES256", "EdDSA"}) {
    SoftAuthenticator a{std::string(alg)};
    PersonID user = SeedUser(ParsedHome(org));
    access.Passkey(user, a);
    auto p = Prove({.kind = "passkey", .assertion = {access.Assertion(a, nonce_)}});
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->UserID, user.Text());
    EXPECT_EQ(p->AMR, (std::vector<std::string>{"hwk", "user-verified"}));
    EXPECT_TRUE(p->Rules.empty());
    EXPECT_FALSE(p->OIDC.has_value());
  }
}

TEST_F(ProofTest, PasskeyRefusals) {
  SoftAuthenticator a;
  access.Passkey(SeedUser(ParsedHome(org)), a);
  std::string other_nonce = B64UrlEncode(RandomBytes(16));
  // Each case breaks one thing. The 8-byte nonce is refused as a challenge, before the assertion
  // made for nonce_ matters; the second assertion carries only the user-presence flag; the third
  // signs a different nonce than the one expected.
  struct Case {
    std::string name, nonce, assertion, want_prefix;
  } cases[] = {
      {"short nonce", B64UrlEncode(RandomBytes(8)), access.Assertion(a, nonce_),
       "refused by policy: auth refused: passkey_challenge: "},
      {"no user verification", nonce_,
       access.Assertion(a, nonce_, auth::testing::kTestOrigin, {.flags = auth::webauthn::kFlagUP}),
       "refused by policy: auth refused: passkey_verify: Error validating the authenticator "
       "response: User verification required"},
      {"another nonce's challenge", nonce_, access.Assertion(a, other_nonce),
       "refused by policy: auth refused: passkey_verify: Error validating challenge"},
  };
  for (const Case& c : cases) {
    auto p = Prove({.kind = "passkey", .assertion = {c.assertion}}, c.nonce);
    ASSERT_FALSE(p) << c.name;
    EXPECT_TRUE(Is(p.error(), kErrRefused)) << c.name;
    EXPECT_TRUE(p.error().text().starts_with(c.want_prefix)) << c.name << ": " << p.error().text();
  }
  auto odd = Prove({.kind = "password"});
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().text(), "refused by policy: auth kind must be oidc or passkey");
}

TEST_F(ProofTest, TokenProofNeedsMFAAndABoundPerson) {
  OrgID elsewhere = SeedOrg();
  sso.Rule(ParsedOrg(org), "r1", "staff", "admin", false);
  // Both rules match the staff group, but r2 holds only for people whose home org is elsewhere.
  // Seeing r1 alone in the proof shows that the home filter ran.
  sso.Rule(ParsedOrg(org), "r2", "staff", "tech", false, elsewhere);
  PersonID user = SeedUser(ParsedHome(org));
  sso.Link(ParsedPerson(user), "alice");
  const std::string mfa =
      "refused by policy: an SSO token without a passkey must show MFA (amr [hwk fido mfa]); "
      "decision 185 moves tech connect to a passkey step-up";
  // A single strong method is enough: ["hwk"] passes without "mfa", while ["pwd"] and an empty
  // list are refused. bob passes the MFA check but has no link to a person, so he gets the later
  // refusal.
  struct Case {
    std::string sub, amr, want;  // want empty: proven
  } cases[] = {
      {"alice", R"(["pwd"])", mfa},
      {"alice", R"([])", mfa},
      {"alice", R"(["pwd","mfa"])", ""},
      {"alice", R"(["hwk"])", ""},
      {"bob", R"(["mfa"])",
       "refused by policy: this SSO identity isn't bound to a person yet: sign up by invite, or "
       "sign in once with your passkey and SSO"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sub + " " + c.amr);
    auto p = Prove({.kind = "oidc", .id_token = sso.IDToken(c.sub, nonce_, R"(["staff"])", c.amr)});
    if (!c.want.empty()) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().text(), c.want);
      continue;
    }
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->UserID, user.Text());
    // The rule for another home doesn't apply to this person.
    ASSERT_EQ(p->Rules.size(), 1u);
    EXPECT_EQ(p->Rules[0].id, "r1");
    ASSERT_TRUE(p->OIDC.has_value());
    EXPECT_EQ(p->OIDC->Roles, std::vector<Role>{Role::kAdmin});
  }
  auto wrong_nonce = Prove({.kind = "oidc", .id_token = sso.IDToken("alice", "n-other")});
  ASSERT_FALSE(wrong_nonce);
  EXPECT_TRUE(wrong_nonce.error().text().starts_with("refused by policy: auth refused: oidc_nonce"))
      << wrong_nonce.error().text();
}

// A token whose only matching rule is for another home still proves the person. The proof succeeds
// with no rules and no roles, so callers must not read success as a grant.
TEST_F(ProofTest, TokenOfAnotherHomesRulesOnlyGivesNoRoles) {
  OrgID elsewhere = SeedOrg();
  sso.Rule(ParsedOrg(org), "r9", "staff", "admin", false, elsewhere);
  PersonID user = SeedUser(ParsedHome(org));
  sso.Link(ParsedPerson(user), "carol");
  auto p = Prove({.kind = "oidc", .id_token = sso.IDToken("carol", nonce_)});
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_TRUE(p->Rules.empty());
  EXPECT_TRUE(p->OIDC->Roles.empty());
}

}  // namespace
}  // namespace korvel::core
