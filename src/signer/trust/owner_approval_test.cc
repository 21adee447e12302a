/*
 * Checks verifyOwner with approvals signed by the fixture's keys, and brings in BindOwner where an
 * approval has to be spent. The two differ in what they leave behind: verifyOwner stores a sign
 * count, while BindOwner also makes the approval count as used for that body. The tests go from
 * the approval's plain fields through the signed challenge and single use to the credential lookup
 * and the stored counter. Refusals are matched by their text, so a change of wording in
 * verifyOwner has to be made here too.
 */
#include "signer/trust/owner_approval.h"

#include <gtest/gtest.h>

#include "protocol/envelope.h"
#include "signer/custody/errors.h"
#include "signer/rpc/handler.h"
#include "signer/trust/test_trust_fixture.h"

namespace korvel::signer {
namespace {

using testing::HasText;
using testing::TestOwner;

using testing::kRefused;

class OwnerApprovalTest : public testing::OrgWithOwnerFixture {};

TEST_F(OwnerApprovalTest, FormExpiryAndHashCountRules) {
  Bytes body = ToBytes(R"({"pv":1})");
  std::string h = protocol::BodyHash(body);
  // Signs after the edit, so an edited approval still carries a matching assertion. The edits that
  // should pass, such as the one with sixteen hashes, would otherwise fail at the challenge.
  auto approve = [&](auto edit) {
    auth::OwnerApproval a{.id = "apr_form",
                          .org = org.Text(),
                          .kind = "anchor-use",
                          .hashes = {h},
                          .not_after = now_ + std::chrono::hours(1)};
    edit(a);
    a.assertion = ToBytes(owner.key->Assert(auth::ApprovalChallenge(a)));
    return a;
  };
  // Fifteen fillers with the real hash last: the longest list allowed, with the match at its very
  // end.
  std::vector<std::string> sixteen(15, std::string(43, 'A'));
  sixteen.push_back(h);
  struct Case {
    const char* name;
    std::function<void(auth::OwnerApproval&)> edit;
    std::string want;  // empty: passes
  } cases[] = {
      {"plain", [](auto&) {}, ""},
      {"other org", [](auto& a) { a.org = "org_other"; },
       "the approval is for org_other/anchor-use, not anchor use in " + org.Text()},
      {"other kind", [](auto& a) { a.kind = "org-delete"; },
       "the approval is for " + org.Text() + "/org-delete, not anchor use in " + org.Text()},
      {"no id", [](auto& a) { a.id = ""; },
       "the approval is for " + org.Text() + "/anchor-use, not anchor use in " + org.Text()},
      {"expired at now", [&](auto& a) { a.not_after = now_; },
       "the approval expired at " + FormatRFC3339(now_)},
      {"exactly 2h", [&](auto& a) { a.not_after = now_ + std::chrono::hours(2); }, ""},
      {"2h and 1us",
       [&](auto& a) { a.not_after = now_ + std::chrono::hours(2) + std::chrono::microseconds(1); },
       "the approval's expiry is more than 2h0m0s away"},
      {"no hash", [](auto& a) { a.hashes.clear(); }, "an approval names 1 to 16 bodies"},
      {"16 hashes", [&](auto& a) { a.hashes = sixteen; }, ""},
      {"17 hashes",
       [&](auto& a) {
         // The body's hash is still in the list, so the count of 17 alone causes the refusal.
         a.hashes = sixteen;
         a.hashes.push_back(h);
       },
       "an approval names 1 to 16 bodies"},
      {"another body", [](auto& a) { a.hashes = {std::string(43, 'B')}; },
       "the approval doesn't name this body"},
  };
  for (const auto& c : cases) {
    // The passing cases can share the id apr_form because verifyOwner writes no audit row, so the
    // approval doesn't become used between them.
    auto got = verifyOwner(s, ctx, org, approve(c.edit), body);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, owner.user) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(Is(got.error(), kErrOwnerApprovalRefused)) << c.name;
      EXPECT_TRUE(HasText(got.error(), std::string(kRefused) + c.want)) << c.name;
      EXPECT_EQ(RefusalCode(got.error()), "owner-approval") << c.name;
    }
  }
  // No approval at all and an approval with an empty assertion are stopped by the same first
  // check.
  auto none = verifyOwner(s, ctx, org, std::nullopt, body);
  ASSERT_FALSE(none);
  EXPECT_TRUE(HasText(none.error(),
                      std::string(kRefused) + "this operation needs an Owner passkey approval"));
  auth::OwnerApproval bare = approve([](auto&) {});
  bare.assertion.clear();
  EXPECT_FALSE(verifyOwner(s, ctx, org, bare, body));
}

TEST_F(OwnerApprovalTest, ChallengeIgnoresHashOrderAndFractionOfSeconds) {
  Bytes b1 = ToBytes(R"({"pv":1,"n":1})"), b2 = ToBytes(R"({"pv":1,"n":2})");
  auto a = Approve(org, owner, {protocol::BodyHash(b1), protocol::BodyHash(b2)});
  // This swap and the added half second both come after signing. The approval still passes, so the
  // challenge must be the same for either order of hashes and for an expiry 500 ms later.
  std::swap(a.hashes[0], a.hashes[1]);
  a.not_after += std::chrono::milliseconds(500);
  auto got = verifyOwner(s, ctx, org, a, b1);
  ASSERT_TRUE(got) << got.error().text();
}

// Single use: an approval signs each of its bodies once; the audit row of
// an approval-consuming operation is what spends it.
TEST_F(OwnerApprovalTest, OneApprovalTwoBodiesThenTheCounterRule) {
  TestOwner second = NewOwner(), third = NewOwner();
  Bytes b2 = BindBody(org, second), b3 = BindBody(org, third);
  auto a = Approve(org, owner, {protocol::BodyHash(b2), protocol::BodyHash(b3)}, "apr_two");
  // Once this succeeds, b2 is used, while b3 is a fresh body under an approval already seen. That
  // is the state in which verifyOwner picks VerifyAssertionSeen.
  auto r2 = BindOwner(s, ctx, {.org = org, .body = b2, .owner = a});
  ASSERT_TRUE(r2) << r2.error().text();
  // The second body with the same assertion: the equal counter passes.
  auto r3 = BindOwner(s, ctx, {.org = org, .body = b3, .owner = a});
  ASSERT_TRUE(r3) << r3.error().text();
  for (const Bytes& b : {b2, b3}) {
    // The approval is still in date and names the body, so the refusal comes from the single-use
    // query, ahead of the passkey check.
    auto again = verifyOwner(s, ctx, org, a, b);
    ASSERT_FALSE(again);
    EXPECT_TRUE(HasText(again.error(),
                        std::string(kRefused) + "approval apr_two already signed this body"));
  }

  // Another approval by the same credential in between raises the stored
  // count above the old assertion's: its other body is refused.
  TestOwner fourth = NewOwner(), fifth = NewOwner();
  Bytes b4 = BindBody(org, fourth), b5 = BindBody(org, fifth);
  auto old = Approve(org, owner, {protocol::BodyHash(b4), protocol::BodyHash(b5)}, "apr_old");
  ASSERT_TRUE(BindOwner(s, ctx, {.org = org, .body = b4, .owner = old}));
  // This body isn't bound to anything; calling verifyOwner for it is enough to store a newer sign
  // count.
  Bytes other = ToBytes(R"({"pv":1,"other":true})");
  ASSERT_TRUE(
      verifyOwner(s, ctx, org, Approve(org, owner, {protocol::BodyHash(other)}, "apr_mid"), other));
  // If old was signed at count n, the approval in between has stored a higher one. b5 was not
  // signed before, so used is false, and n falls short even under the rule for an approval already
  // seen.
  auto stale = BindOwner(s, ctx, {.org = org, .body = b5, .owner = old});
  ASSERT_FALSE(stale);
  EXPECT_TRUE(HasText(
      stale.error(),
      std::string(kRefused) + "auth refused: passkey_counter: the sign counter didn't advance…"));
}

TEST_F(OwnerApprovalTest, CredentialLookupAndUserVerification) {
  Bytes body = ToBytes(R"({"pv":1})");
  std::string h = protocol::BodyHash(body);
  TestOwner stranger = NewOwner();
  // The stranger's key signs properly but has no Owner row in this org, so ownerCredential
  // refuses. Its text comes back through lookup_err as it is, without a second prefix.
  auto got = verifyOwner(s, ctx, org, Approve(org, stranger, {h}), body);
  ASSERT_FALSE(got);
  EXPECT_TRUE(HasText(
      got.error(),
      std::string(kRefused) + "the assertion's credential isn't an Owner credential of this org"));

  // The flags are set to user presence alone, so the assertion is signed but lacks user
  // verification.
  auto no_uv = verifyOwner(
      s, ctx, org,
      Approve(org, owner, {h}, "apr_uv", std::nullopt, {.flags = auth::webauthn::kFlagUP}), body);
  ASSERT_FALSE(no_uv);
  // The passkey check itself already insists on the flag; its own text is
  // the detail.
  EXPECT_TRUE(Is(no_uv.error(), kErrOwnerApprovalRefused));
  EXPECT_TRUE(HasText(no_uv.error(), std::string(kRefused) + "auth refused: passkey_verify: …"));

  // The Owner credential's passkey is registered to someone else.
  std::string other = NewUser();
  // The key bytes needn't be real: ownerCredential compares the user ids before a signature can be
  // checked, and it takes the public key from the Owner credential row anyway.
  Sql(fmt::format(
      "INSERT INTO passkeys (user_id, credential_id, public_key) VALUES ('{}', '\\x{}', '\\x00')",
      other, HexEncode(owner.key->credential_id())));
  // The same Owner passes in the other tests; the row just added, with another user id under this
  // credential id, is what turns the answer into a refusal.
  auto theirs = verifyOwner(s, ctx, org, Approve(org, owner, {h}), body);
  ASSERT_FALSE(theirs);
  EXPECT_TRUE(HasText(theirs.error(),
                      std::string(kRefused) + "the assertion's passkey belongs to another person"));
}

TEST_F(OwnerApprovalTest, SignCountIsStoredAfterTheCheck) {
  Bytes body = ToBytes(R"({"pv":1})");
  // The assertion is given the count 41, which has to come back as NewCount and end up in the
  // org's credential row. Value returns text, so the comparison is with "41".
  auto got = verifyOwner(
      s, ctx, org,
      Approve(org, owner, {protocol::BodyHash(body)}, "apr_c", std::nullopt, {.count = 41}), body);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(Value(fmt::format("SELECT sign_count FROM owner_credentials WHERE org_id = '{}'", org)),
            "41");
}

}  // namespace
}  // namespace korvel::signer
