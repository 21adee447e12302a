/*
 * Checks the rules a join is held to: the form of a work sign-in name, the match between what an
 * invite link showed and the invite's row, and the lock that ties an invite to one work account.
 * The first three tests are tables run on plain values, with no store or provider. The last two
 * share the SSOLockToken fixture and take the longer path: a token is signed, VerifyIDToken turns
 * it into claims, and the lock judges those claims. Where refusal texts are compared they are
 * compared whole, so rewording one means changing it here too.
 */
#include "core/identity/join_checks.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "auth/oidc.h"
#include "core/access/test_access_fixture.h"
#include "core/service/errors.h"
#include "protocol/invite.h"
#include "protocol/join.h"
#include "store/db/access.h"

namespace korvel::core::join_checks_test {
namespace {

// One text answers each malformed name in the table, whether too long, missing a part or holding a
// blank or control character, so the refusal doesn't tell which check failed.
constexpr std::string_view kUPNRefusal =
    "refused by policy: a work sign-in name is name@domain, as the person signs in to your "
    "organization (their UPN)";

// The name is trimmed and lowercased, beyond ASCII too: a no-break space falls away and U+00C9
// becomes U+00E9. Blank input is no error but gives the empty name, so a caller has to tell "no
// name" apart itself. The limit counts bytes: 242 letters plus the 12 of "@example.com" make 254
// and pass, one more is refused.
TEST(NormalizeUPN, FormAndRefusals) {
  std::string local(254 - 12, 'a');  // with "@example.com": 254 bytes
  struct Case {
    std::string in;
    std::string want;  // empty with ok: the empty name
    bool ok;
  } cases[] = {
      {"  Ann.Lee@Example.COM\t", "ann.lee@example.com", true},
      {"\u00a0\u00C9LODIE@EXAMPLE.FR\u2003", "\u00e9lodie@example.fr", true},  // Unicode
      {"", "", true},
      {" \t\n", "", true},
      {local + "@example.com", local + "@example.com", true},
      {local + "a@example.com", "", false},  // 255 bytes
      {"a@b@example.com", "", false},
      {"@example.com", "", false},
      {"ann@", "", false},
      {"ann", "", false},
      {"ann lee@example.com", "", false},
      {"ann\x7f@example.com", "", false},
      {"ann\x01@example.com", "", false},
  };
  for (const Case& c : cases) {
    Result<std::string> got = NormalizeUPN(c.in);
    if (c.ok) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      // Stops here on a success, since error() may only be read from a result that failed.
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().text(), kUPNRefusal) << c.in;
      // The error's kind is checked beside its text because code can branch on it with Is,
      // whatever the wording.
      EXPECT_TRUE(Is(got.error(), kErrRefused));
    }
  }
}

// The match is on exact text: "Tech" and "tech " both fail against a stored "tech", with no
// trimming or case folding as NormalizeUPN does. "bogus" against the row without a role shows that
// an unknown role mustn't be read as no role.
TEST(CheckShown, EveryFieldMustMatch) {
  store::db::RedeemInviteRow row{
      .role = Role::kTech, .display_name = "Ann Lee", .approve_device = true};
  store::db::RedeemInviteRow nulls{};
  struct Case {
    protocol::JoinShown shown;
    const store::db::RedeemInviteRow* row;
    bool ok;
  } cases[] = {
      {{"tech", "Ann Lee", true}, &row, true},
      {{"tech", "Ann Le", true}, &row, false},
      {{"tech", "Ann Lee", false}, &row, false},
      {{"admin", "Ann Lee", true}, &row, false},
      {{"", "", false}, &nulls, true},  // null texts read as empty
      {{"viewer", "", false}, &nulls, false},
      // A shown role is the invite's only as its own text; no role only as "".
      {{"bogus", "", false}, &nulls, false},
      {{"", "Ann Lee", true}, &row, false},
      {{"Tech", "Ann Lee", true}, &row, false},
      {{"tech ", "Ann Lee", true}, &row, false},
  };
  for (const Case& c : cases) {
    Status st = checkShown(c.shown, *c.row);
    EXPECT_EQ(bool(st), c.ok) << c.shown.role << "/" << c.shown.name << "/" << c.shown.approve;
    if (!st) {
      EXPECT_EQ(st.error().text(),
                "refused by policy: this link isn't the invite's own (what it shows doesn't "
                "match the invite): paste the link exactly as it was given, or ask for a new one");
    }
  }
}

TEST(CheckSSOLock, ClaimsAndTenant) {
  const std::string entra =
      "https://login.microsoftonline.com/72f988bf-86f1-41af-91ab-2d7cd011db47/v2.0";
  auto claims = [](std::string iss, std::string user, std::string tenant) {
    return auth::OIDCClaims{.Issuer = iss, .PreferredUsername = user, .TenantID = tenant};
  };
  // The padded, mixed-case user name has to pass, so the claim is normalized before it meets the
  // lock. Its issuer isn't of the Entra form, so the empty tenant isn't held against it.
  auth::OIDCClaims plain = claims("https://idp.example", " Ann@Example.com ", "");
  auth::OIDCClaims other = claims("https://idp.example", "bob@example.com", "");
  auth::OIDCClaims right = claims(entra, "ann@example.com", "72f988bf-86f1-41af-91ab-2d7cd011db47");
  // Same name and issuer as the passing claims above, so the tenant alone decides: it must equal
  // the one in the issuer's path.
  auth::OIDCClaims wrong = claims(entra, "ann@example.com", "00000000-0000-0000-0000-000000000000");
  struct Case {
    const auth::OIDCClaims* claims;
    std::string want;  // empty: passes
  } cases[] = {
      {nullptr,
       "refused by policy: this invite is for a work account: join with your organization's "
       "sign-in"},
      {&plain, ""},
      {&other,
       "refused by policy: this invite is for another work account: sign in as the account it "
       "was made for, or ask for a new invite"},
      {&right, ""},
      {&wrong, "refused by policy: the sign-in's tenant isn't the one this org trusts"},
  };
  for (const Case& c : cases) {
    Status st = checkSSOLock("ann@example.com", c.claims);
    EXPECT_EQ(st ? "" : st.error().text(), c.want);
  }
}

// The lock reads the preferred user name of a token verified for real.
class SSOLockToken : public testing::AccessFixture {};

TEST_F(SSOLockToken, PreferredUserNameOfAVerifiedToken) {
  OrgID org = SeedOrg();
  sso.Rule(org, "r1", "staff", "viewer", false);
  int64_t t = UnixSeconds(now);
  // Both tokens must verify, as the assertion on the claims demands; the lock alone tells them
  // apart.
  for (auto [user, ok] : {std::pair{" ANN@Example.com", true}, {"ann2@example.com", false}}) {
    std::string token = sso.Key().Sign(fmt::format(
        R"({{"iss":"{}","sub":"s1","aud":"c1","exp":{},"iat":{},"nonce":"n1","groups":["staff"],"preferred_username":"{}"}})",
        sso.idp.base(), t + 300, t, user));
    auto claims = core.Access.OIDC->VerifyIDToken(ctx, org, token, "n1");
    ASSERT_TRUE(claims) << claims.error().text();
    EXPECT_EQ(bool(checkSSOLock("ann@example.com", &*claims)), ok) << user;
  }
}

// The Entra form end to end: with the "ms" sign-in address pointed at the
// in-test provider, an invite link's short form names a tenant's issuer
// there, a token of that issuer verifies, and its "tid" must be the tenant.
TEST_F(SSOLockToken, TheTenantOfAnEntraFormIssuer) {
  const std::string tenant = "0b5f2c3e-8a41-4c1d-9e2f-6a7b8c9d0e1f";
  const std::string was = protocol::EntraLoginPrefix();
  protocol::SetEntraLoginPrefix(sso.idp.base() + "/");
  // The prefix outlives this test, so a destructor puts it back: that also runs when a failed
  // ASSERT returns early, and later tests in the process don't inherit the in-test address.
  struct Restore {
    std::string prefix;
    ~Restore() { protocol::SetEntraLoginPrefix(prefix); }
  } restore{was};
  const std::string issuer = sso.idp.base() + "/" + tenant + "/v2.0";
  // The provider has to announce the same issuer that the trust rule and the tokens name; OpenID
  // discovery ties the two together.
  sso.idp.SetDiscoveryIssuer(issuer);

  // The link carries the issuer in its short form and gives it back whole.
  protocol::InviteLink link{.API = "https://ctl.example:8443",
                            .Controller = "ctl_1",
                            .Org = "org_acme",
                            .Code = "ABCD-EFGH-JKMN",
                            .Issuer = issuer,
                            .ClientID = "6e2f1a0b-3c4d-4e5f-8a9b-0c1d2e3f4a5b"};
  std::string text = link.String();
  EXPECT_NE(text.find("p=ms"), std::string::npos) << text;
  auto parsed = protocol::ParseInviteLink(text);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(parsed->Issuer, issuer);
  EXPECT_EQ(protocol::EntraTenant(issuer), tenant);

  OrgID org = SeedOrg();
  // Written straight into the table so that the rule carries the tenant's issuer. Its client_id
  // and value match the "aud" and "groups" of the tokens below.
  Sql(fmt::format(
      "INSERT INTO oidc_trust_rules (org_id, id, issuer, client_id, value, role) VALUES "
      "('{}', 'r1', '{}', 'c1', 'staff', 'viewer')",
      org, issuer));
  int64_t t = UnixSeconds(now);
  struct Case {
    std::string tid;
    bool ok;
  };
  // VerifyIDToken accepts even the token whose tid differs from the issuer's tenant, so
  // checkSSOLock is what stops it.
  for (const Case& c : {Case{tenant, true}, Case{"11111111-2222-4333-8444-555555555555", false}}) {
    std::string token = sso.Key().Sign(fmt::format(
        R"({{"iss":"{}","sub":"s1","aud":"c1","exp":{},"iat":{},"nonce":"n1","groups":["staff"],"preferred_username":"ann@example.com","tid":"{}"}})",
        issuer, t + 300, t, c.tid));
    auto claims = core.Access.OIDC->VerifyIDToken(ctx, org, token, "n1");
    ASSERT_TRUE(claims) << claims.error().text();
    Status st = checkSSOLock("ann@example.com", &*claims);
    EXPECT_EQ(bool(st), c.ok) << c.tid;
    if (!c.ok) {
      EXPECT_EQ(st.error().text(),
                "refused by policy: the sign-in's tenant isn't the one this org trusts");
    }
  }
}

}  // namespace
}  // namespace korvel::core::join_checks_test
