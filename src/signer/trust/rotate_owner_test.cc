/*
 * Runs RotateOwner against the fixture's real store and software authenticators. Each test starts
 * with an org that has two Owners, owner and other, and an unbound authenticator, fresh, as the
 * usual target of the rotation. Request builds a matching body, approval and new assertion, and
 * the refusal tests then break one part of that. Results are read back from the owner_credentials
 * and signer_audit tables as well as from the answer.
 */
#include "signer/trust/rotate_owner.h"

#include <gtest/gtest.h>

#include "protocol/envelope.h"
#include "signer/custody/errors.h"
#include "signer/trust/test_trust_fixture.h"

namespace korvel::signer {
namespace {

using testing::HasText;
using testing::SoftAuthenticator;
using testing::TestOwner;

using testing::kRefused;

// The second Owner is needed for the cases where the approval or the new credential belongs to
// somebody else in the same org.
class RotateOwnerTest : public testing::OrgWithOwnerFixture {
 protected:
  void SetUp() override {
    testing::OrgWithOwnerFixture::SetUp();
    // A fatal failure or skip in the base SetUp only returns from that function, so it has to be
    // checked here before its org and owner are used.
    if (IsSkipped() || HasFatalFailure()) return;
    other = NewOwner();
    BindBy(org, other, owner, "apr_other");
  }
  // The old credential id comes from who and the new id and key from to, so passing another
  // Owner's key as to gives a well-formed body that names a credential already in use.
  Bytes RotateBody(const TestOwner& who, const SoftAuthenticator& to) {
    return OwnerRotateBody({.org = org.Text(),
                            .user = who.user,
                            .old_credential_id = who.key->credential_id(),
                            .new_credential_id = to.credential_id(),
                            .new_public_key = to.CoseKey()});
  }
  // A request whose approval by `by` names the body, and whose new
  // assertion `to` makes over the approval's challenge.
  RotateOwnerReq Request(const Bytes& body, const TestOwner& by, SoftAuthenticator& to,
                         const std::string& id = "apr_rot", const testing::AuthDataOpts& ad = {}) {
    // The approval is made first because the new assertion signs the challenge derived from it; ad
    // shapes only the new assertion, for example its counter.
    auto a = Approve(org, by, {protocol::BodyHash(body)}, id);
    return {.org = org,
            .body = body,
            .owner = a,
            .new_assertion = ToBytes(to.Assert(auth::ApprovalChallenge(a), {}, ad))};
  }
  std::string Creds(const std::string& user) {
    // Gives each row as id:count:bound_by, joined by commas, so comparing with a single entry also
    // proves that the person has no second row.
    return Value(
        fmt::format("SELECT string_agg(encode(credential_id, 'hex') || ':' || sign_count || ':' || "
                    "bound_by, ',') FROM owner_credentials WHERE org_id = '{}' AND user_id = '{}'",
                    org, user));
  }
  TestOwner other;
  SoftAuthenticator fresh;
};

TEST_F(RotateOwnerTest, SwapsTheRowWithItsAuditAndAnswersTheReplay) {
  Bytes body = RotateBody(owner, fresh);
  // The counter of 7 is distinctive, so the stored row shows that it came from the new assertion
  // and not from the 0 that the lookup supplies.
  RotateOwnerReq req = Request(body, owner, fresh, "apr_rot", {.count = 7});
  auto r = RotateOwner(s, ctx, req);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->user, owner.user);
  EXPECT_EQ(r->old_credential_id, owner.key->credential_id());
  EXPECT_EQ(r->new_credential_id, fresh.credential_id());
  EXPECT_FALSE(r->already);
  EXPECT_EQ(Creds(owner.user), HexEncode(fresh.credential_id()) + ":7:rotate:apr_rot");
  EXPECT_EQ(Value(fmt::format(
                "SELECT (detail->>'old') || '|' || (detail->>'new') || '|' || "
                "(detail->>'hash') FROM signer_audit WHERE org_id = '{}' AND op = 'RotateOwner'",
                org)),
            HexEncode(owner.key->credential_id()) + "|" + HexEncode(fresh.credential_id()) + "|" +
                protocol::BodyHash(body));
  // The very same request again: the old credential is gone by now, so success depends on the
  // replay check running before the approval is verified. The audit count staying at 1 shows that
  // nothing was written twice.
  auto again = RotateOwner(s, ctx, req);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(again->already);
  EXPECT_EQ(again->new_credential_id, fresh.credential_id());
  EXPECT_EQ(AuditCount(org, "RotateOwner"), "1");
}

// An authenticator that reports 0 is accepted, because the lookup gives a stored count of 0 for a
// new credential, and that 0 is what the new row holds.
TEST_F(RotateOwnerTest, ANonCountingAuthenticatorStoresZero) {
  auto r =
      RotateOwner(s, ctx, Request(RotateBody(owner, fresh), owner, fresh, "apr_z", {.count = 0}));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(Creds(owner.user), HexEncode(fresh.credential_id()) + ":0:rotate:apr_z");
}

// Each case reaches a different check, and the table's order follows the order of those checks in
// RotateOwner. The first two carry no approval at all, since the body is refused before the
// approval is looked at.
TEST_F(RotateOwnerTest, Refusals) {
  SoftAuthenticator stray;
  Bytes body = RotateBody(owner, fresh);
  Bytes same = OwnerRotateBody({.org = org.Text(),
                                .user = owner.user,
                                .old_credential_id = owner.key->credential_id(),
                                .new_credential_id = owner.key->credential_id(),
                                .new_public_key = owner.key->CoseKey()});
  RotateOwnerReq no_new = Request(body, owner, fresh);
  no_new.new_assertion.clear();
  RotateOwnerReq other_challenge = Request(body, owner, fresh);
  // This approval covers the same body and differs only in its id, so the assertion is genuine but
  // made over a different challenge.
  other_challenge.new_assertion = ToBytes(fresh.Assert(
      auth::ApprovalChallenge(Approve(org, owner, {protocol::BodyHash(body)}, "apr_elsewhere"))));
  // In the last case fresh signs the challenge of other's approval, so both verifications pass and
  // only the comparison of approver and user refuses it.
  struct Case {
    const char* name;
    RotateOwnerReq req;
    std::string want;
  } cases[] = {
      {"malformed",
       {.org = org, .body = OwnerRotateBody({.org = org.Text(), .user = owner.user})},
       "signer: malformed owner rotation"},
      {"same credential",
       {.org = org, .body = same},
       std::string(kRefused) + "a rotation replaces the credential with another one"},
      {"no new assertion", no_new,
       std::string(kRefused) +
           "a rotation needs the old credential's approval and the new credential's assertion"},
      {"another credential", Request(body, owner, stray),
       std::string(kRefused) + "the new assertion isn't from the credential the rotation names"},
      {"another challenge", other_challenge,
       std::string(kRefused) + "the new credential's assertion: auth refused: passkey_verify: …"},
      {"approved by another Owner", Request(body, other, fresh, "apr_by_other"),
       std::string(kRefused) + "an Owner rotates only their own credential"},
  };
  for (auto& c : cases) {
    auto r = RotateOwner(s, ctx, c.req);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(HasText(r.error(), c.want)) << c.name;
  }
  // Checked once after the loop: no case may leave an audit row or touch the Owner's credential.
  // The expected counter is read from the row itself, so the comparison pins the id and bound_by
  // only.
  EXPECT_EQ(AuditCount(org, "RotateOwner"), "0");
  EXPECT_EQ(Creds(owner.user),
            HexEncode(owner.key->credential_id()) + ":" +
                Value(fmt::format("SELECT sign_count FROM owner_credentials WHERE "
                                  "org_id = '{}' AND user_id = '{}'",
                                  org, owner.user)) +
                ":first-owner");
}

TEST_F(RotateOwnerTest, TheNewPasskeyOfAnotherPerson) {
  // The key bytes in this row don't matter: the lookup compares the row's user first, and takes
  // the public key from the request body anyway.
  Sql(fmt::format(
      "INSERT INTO passkeys (user_id, credential_id, public_key) VALUES ('{}', '\\x{}', '\\x00')",
      other.user, HexEncode(fresh.credential_id())));
  auto r = RotateOwner(s, ctx, Request(RotateBody(owner, fresh), owner, fresh));
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      HasText(r.error(), std::string(kRefused) + "the new passkey belongs to another person"));
}

TEST_F(RotateOwnerTest, UnderTheLockTheCredentialSetIsReadAgain) {
  // Two credentials of one person: refused, nothing swapped.
  SoftAuthenticator second_key;
  // Inserted directly, so that the approval and the new assertion are both good and the refusal
  // comes from the count of rows read under the lock.
  Sql(fmt::format(
      "INSERT INTO owner_credentials (org_id, user_id, credential_id, public_key, bound_by) "
      "VALUES ('{}', '{}', '\\x{}', '\\x{}', 'test')",
      org, owner.user, HexEncode(second_key.credential_id()), HexEncode(second_key.CoseKey())));
  auto two = RotateOwner(s, ctx, Request(RotateBody(owner, fresh), owner, fresh, "apr_two"));
  ASSERT_FALSE(two);
  EXPECT_TRUE(
      HasText(two.error(), std::string(kRefused) + owner.user +
                               " doesn't hold exactly the one Owner credential this rotation "
                               "replaces (it changed meanwhile)"));
  // Back to one credential, or the next request would be refused for the same reason before its
  // new credential is looked up.
  Sql(fmt::format("DELETE FROM owner_credentials WHERE credential_id = '\\x{}'",
                  HexEncode(second_key.credential_id())));

  // The new credential is already the other Owner's: the swap and its audit
  // row roll back together.
  Bytes body = RotateBody(owner, *other.key);
  auto taken = RotateOwner(s, ctx, Request(body, owner, *other.key, "apr_taken"));
  ASSERT_FALSE(taken);
  EXPECT_TRUE(HasText(
      taken.error(),
      std::string(kRefused) + "the new credential is already an Owner credential of this org"));
  // The new credential is looked up ahead of the delete, so the Owner still holds one row.
  EXPECT_EQ(AuditCount(org, "RotateOwner"), "0");
  EXPECT_EQ(Value(fmt::format(
                "SELECT count(*) FROM owner_credentials WHERE org_id = '{}' AND user_id = '{}'",
                org, owner.user)),
            "1");
}

}  // namespace
}  // namespace korvel::signer
