/*
 * Exercises the person and device checks against the home fixture's database, with one fixed clock
 * and one device key. deviceDecision is run alone over a table of facts, while other tests seed
 * users, roles, devices and trust rules and go through Check, which calls personChecks with a mint
 * id that the audit queries look up again. The issuer helpers are called directly with tokens from
 * a test identity provider. Expected refusals are compared as whole texts, so a changed wording
 * fails here.
 */
#include "signer/mint/person_checks.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "auth/testing/idp.h"
#include "base/tech_device_state.h"
#include "signer/custody/errors.h"
#include "signer/home/home_testing.h"
#include "signer/mint/sso_issuers.h"
#include "signer/tech/verifiers.h"

namespace korvel::signer {
namespace person_checks_test {

using testing::TestKey;

constexpr std::string_view kRefused = "signer: tech mint refused: ";

std::string MintRefused(std::string_view text) { return std::string(kRefused) + std::string(text); }

// Sets up one requested org and one device key that the people in a test share, so their device
// rows differ by org, user and standing, not by kid.
class PersonTest : public testing::HomeFixture {
 protected:
  void SetUp() override {
    HomeFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    org = aud;
    req.org = ParsedOrg(org);
    AddKey(key);
  }
  // A person without sign-in identities, with home org `home_org`.
  std::string Person(std::string_view home_org, std::string_view role = "") {
    std::string user = NewUser(home_org);
    if (!role.empty()) Role(user, role);
    return user;
  }
  // Binds the role in the requested org, even for a person whose home is elsewhere; that makes it
  // one of the direct roles personChecks reads.
  void Role(const std::string& user, std::string_view role) {
    Sql(fmt::format("INSERT INTO role_bindings (org_id, user_id, role) VALUES ('{}', '{}', '{}')",
                    org, user, role));
  }
  // Adds a trust rule that the tokens of Token match by client c1 and group techs. An empty
  // home_org is stored as NULL, and `in` puts the rule in another org, such as the home whose
  // issuers must accept a visitor's token.
  void SeedRule(std::string_view id, std::string_view issuer, std::string_view role,
                std::string_view home_org, std::string_view in = "") {
    Sql(fmt::format(
        "INSERT INTO oidc_trust_rules (org_id, id, issuer, client_id, claim, value, role, "
        "mfa_claim, home_org) VALUES ('{}', '{}', '{}', 'c1', 'groups', 'techs', '{}', '{{}}', "
        "{})",
        in.empty() ? org : in, id, issuer, role,
        home_org.empty() ? "NULL" : testing::SqlText(home_org)));
  }
  // Issue time and sign-in time are the fixture's clock and expiry lies 300 seconds later, so a
  // token stays fresh as long as that clock stands still.
  std::string Token(const auth::testing::TestKey& k, const auth::testing::TestIdp& idp,
                    std::string_view sub) {
    int64_t now = UnixSeconds(clock);
    return k.Sign(fmt::format(
        R"({{"iss":"{}","sub":"{}","aud":"c1","exp":{},"iat":{},"auth_time":{},"groups":["techs"]}})",
        idp.base(), sub, now + 300, now, now));
  }
  // Runs the checks as if the passkey step had already proved `user`. The request in req stays as
  // the test last set it, so a changed home_source carries over to later calls.
  Result<PersonChecks> Check(const std::string& user, std::string_view sso_token = "") {
    protocol::TechMintReq body;
    body.auth.kind = "passkey";
    body.auth.sso_token = std::string(sso_token);
    return personChecks(svc, ctx, req, key.signer->Public(), body, user, clock,
                        MintRefusals(svc, ctx, ParsedOrg(org), "tmt_1", "sreq_1"));
  }
  static std::string Text(const Result<PersonChecks>& r) { return r ? "" : r.error().text(); }

  std::string org;
  TestKey key;
  IssueTechCertReq req;
};

// The device decision over its facts and the home's word.
TEST_F(PersonTest, DeviceDecision) {
  std::string user = Person(home);
  // Recorded in the home org only, for the case where no word is expected and homeTechDevice has
  // to find the approval.
  Tech(home, key.kid, user, "approved");
  // Sets status and approval apart, because deviceDecision decides by `approves` and uses the
  // status for its text and for the standings that only the home can lift.
  auto word = [](std::string status, bool approves) {
    fedtrust::Answer a;
    a.Body.status = std::move(status);
    return HomeWord{.answer = a, .approves = approves};
  };
  struct Case {
    std::string name;
    DeviceFacts facts;
    HomeWord word;
    std::string want;  // a refusal, or "=" and the home org value
  };
  const DeviceFacts base{
      .org = ParsedOrg(org), .kid = key.kid, .person = user, .home = home.Text()};
  auto with = [&](std::optional<TechDeviceStatus> status, bool outside, bool account, bool expected,
                  std::optional<std::string> h = std::nullopt) {
    DeviceFacts f = base;
    f.status = status;
    f.outside_local = outside;
    f.account = account;
    f.expected = expected;
    if (h) f.home = *h;
    return f;
  };
  // Rows that differ in one flag show which test decides. Approved with outside_local and an
  // expected word passes with an empty org; setting account too sends the same facts on to the
  // missing-answer refusal. A home answer of revoked refuses even with outside_local set, because
  // it is weighed before the local approval.
  const std::vector<Case> cases = {
      {"revoked here",
       with(TechDeviceStatus::kRevoked, false, false, false),
       {},
       MintRefused("the tech device is revoked in this org")},
      {"approved, nothing expected",
       with(TechDeviceStatus::kApproved, false, false, false),
       {},
       "="},
      {"approved, outside-local, visiting person",
       with(TechDeviceStatus::kApproved, true, false, true),
       {},
       "="},
      {"approved, outside-local, visiting account",
       with(TechDeviceStatus::kApproved, true, true, true),
       {},
       MintRefused(
           "the tech device is approved in this org and the person's home org gave no signed "
           "answer for this mint")},
      {"approved, not outside-local, word expected",
       with(TechDeviceStatus::kApproved, false, false, true),
       {},
       MintRefused(
           "the tech device is approved in this org and the person's home org gave no signed "
           "answer for this mint")},
      {"approved here, revoked at home", with(TechDeviceStatus::kApproved, true, false, true),
       word("revoked", false),
       MintRefused("the tech device is approved in this org and revoked in the person's home org, "
                   "which only the home can lift")},
      {"approved here, blocked at home", with(TechDeviceStatus::kApproved, true, false, true),
       word("blocked", false),
       MintRefused("the tech device is approved in this org and blocked in the person's home org, "
                   "which only the home can lift")},
      {"approved here, retired at home", with(TechDeviceStatus::kApproved, false, true, true),
       word("retired", false),
       MintRefused("the tech device is approved in this org and retired in the person's home org, "
                   "which only the home can lift")},
      {"pending here, pending at home", with(TechDeviceStatus::kPending, false, false, true),
       word("pending", false),
       MintRefused("the tech device is pending in this org and pending in the person's home org")},
      {"pending here, approved by the home's word",
       with(TechDeviceStatus::kPending, false, true, true), word("approved", true),
       "=" + home.Text()},
      {"pending here, approved at home in this database",
       with(TechDeviceStatus::kPending, false, false, false),
       {},
       "=" + home.Text()},
      {"never registered by a local person",
       with(std::nullopt, false, false, false, org),
       {},
       MintRefused("the tech device is not registered in this org and not approved in the person's "
                   "home org")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = deviceDecision(svc, ctx, c.facts, c.word);
    // The = marks a pass, so an approval by this org, whose value is empty, still differs from any
    // refusal text.
    EXPECT_EQ(got ? "=" + *got : got.error().text(), c.want);
  }
}

// The whole checks for people without sign-in identities.
TEST_F(PersonTest, WithoutIdentities) {
  // With no home org, no SSO identity and an approved device, none of the recorded fields is
  // filled.
  std::string local = Person("", "tech");
  Tech(ParsedOrg(org), key.kid, local, "approved");
  auto r = Check(local);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, PersonChecks{});

  std::string viewer = Person(org, "viewer");
  Tech(ParsedOrg(org), key.kid, viewer, "approved");
  EXPECT_EQ(Text(Check(viewer)), MintRefused("the user has no tech role in this org"));

  // Needs no device row: the refusal comes out of the first reads, before the device is looked at.
  std::string removed = Person(org, "tech");
  Sql(fmt::format("UPDATE users SET removed_at = now() WHERE id = '{}'", removed));
  EXPECT_EQ(Text(Check(removed)), MintRefused("this person was removed here"));

  // A visiting person approved here for an outside device passes on "signed"
  // without a home answer; a visiting account does not.
  std::string visitor = Person(home, "tech");
  Sql(
      fmt::format("INSERT INTO tech_devices (org_id, kid, user_id, status, outside_local, "
                  "outside_home) VALUES ('{}', '{}', '{}', 'approved', 'home-unreachable', '{}')",
                  org, key.kid, visitor, home));
  req.home_source = "signed";
  r = Check(visitor);
  ASSERT_TRUE(r) << r.error().text();
  // A word was expected, hence signed, while home_org stays empty because this org's approval
  // decided.
  EXPECT_EQ(*r, (PersonChecks{.home_source = "signed"}));
  // A visiting account (its home org lives on another instance) needs the
  // home's word even then, and without any home_source.
  req.home_source = "";
  // The home_sub together with a foreign home_org makes this an account. Its device row equals the
  // visitor's in what deviceDecision weighs, and a word is expected in both cases, so the account
  // flag alone changes the result.
  std::string account = fmt::format("usr_va{}", Serial());
  Sql(
      fmt::format("INSERT INTO users (id, display_name, ident, home_org, home_sub) VALUES ('{0}', "
                  "'V', '{0}', 'org_remote{1}', 'sub-at-home');"
                  "INSERT INTO role_bindings (org_id, user_id, role) VALUES ('{2}', '{0}', 'tech');"
                  "INSERT INTO tech_devices (org_id, kid, user_id, status, outside_local, "
                  "outside_home) VALUES ('{2}', '{3}', '{0}', 'approved', 'home-unreachable', "
                  "'org_remote{1}')",
                  account, Serial(), org, key.kid));
  EXPECT_EQ(Text(Check(account)),
            MintRefused("the tech device is approved in this org and the person's home org gave no "
                        "signed answer for this mint"));

  // Pending here and approved in the home org on this instance: "db".
  std::string guest = Person(home, "tech");
  // Pending here leaves the decision to the home; home_source is empty again, so homeTechDevice
  // supplies the org and the result is home plus db.
  Tech(ParsedOrg(org), key.kid, guest, "pending");
  Tech(home, key.kid, guest, "approved");
  r = Check(guest);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (PersonChecks{.home_org = home.Text(), .home_source = "db"}));

  // The block names org and kid but no user, so it also stops `local`, whose check passed at the
  // start of this test.
  Sql(
      fmt::format("INSERT INTO tech_device_blocks (org_id, kid, blocked_by, reason) VALUES ('{}', "
                  "'{}', 'adm', 'r')",
                  org, key.kid));
  EXPECT_EQ(Text(Check(local)),
            MintRefused("the computer is blocked for tech connect in this org"));
}

// Refusals leave the mint's refused row where they are made; store
// failures (a person without a user row) leave none.
TEST_F(PersonTest, RefusalsWriteTheMintsRow) {
  auto rows = [&] {
    return Value(fmt::format(
        "SELECT count(*) FROM signer_audit WHERE op = 'IssueTechCert.refused' AND subject = "
        "'tmt_1' AND org_id = '{}'",
        org));
  };
  std::string viewer = Person(org, "viewer");
  Tech(ParsedOrg(org), key.kid, viewer, "approved");
  std::string removed = Person(org, "tech");
  Sql(fmt::format("UPDATE users SET removed_at = now() WHERE id = '{}'", removed));
  std::string before = rows();
  // Two different refusals, one from the role and one from the first reads, must each leave
  // exactly one row with its own text. Counting by text catches a refusal written twice.
  for (const std::string& user : {viewer, removed}) {
    std::string text = Text(Check(user));
    EXPECT_EQ(Value(fmt::format("SELECT count(*) FROM signer_audit WHERE op = "
                                "'IssueTechCert.refused' AND subject = 'tmt_1' AND org_id = '{}' "
                                "AND detail->>'error' = {}",
                                org, testing::SqlText(text))),
              "1")
        << text;
  }
  EXPECT_EQ(rows(), std::to_string(std::stoi(before) + 2));
  // Reading an unknown person fails without the refusal kind, so the count stays at two above the
  // baseline.
  auto missing = Check("usr_missing");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(Is(missing.error(), kErrTechMintRefused)) << missing.error().text();
  EXPECT_EQ(rows(), std::to_string(std::stoi(before) + 2));
}

// SSO: a fresh token of the person's own identity, and roles only from this
// org's rules whose home org is empty or the person's.
TEST_F(PersonTest, SSO) {
  auth::testing::TestIdp idp;
  auth::testing::TestKey signing("ES256", "e1");
  idp.Publish({&signing});
  techVerifiers(svc);
  // A visiting person: their token is checked against their home's
  // issuers, their roles here against this org's rules.
  std::string user = Person(home);
  // The colleague has the same issuer and home, so a token for them verifies and fails only at the
  // comparison with the person's own identities.
  std::string colleague = Person(home);
  for (const std::string& u : {user, colleague})
    Sql(
        fmt::format("INSERT INTO user_identities (user_id, issuer, subject) VALUES ('{}', '{}', "
                    "'{}')",
                    u, idp.base(), u));
  // Approved here and no word expected, so the device passes and the results below depend on the
  // token and the role.
  Tech(ParsedOrg(org), key.kid, user, "approved");
  // Lives in the home org and lets the token verify there. Its tech role grants nothing here, as
  // the r0 case shows.
  SeedRule("rh", idp.base(), "tech", "", home);

  EXPECT_EQ(Text(Check(user)),
            MintRefused("this person signs in with SSO: the mint carries a fresh access token from "
                        "their organization (decision 202)"));
  EXPECT_EQ(Text(Check(user, Token(signing, idp, colleague))),
            MintRefused("SSO: the token is for another identity than the person's"));
  // The only matching tech rule here is written for another home org.
  SeedRule("r0", idp.base(), "tech", SeedOrg());
  // The identity is proved, yet r0 is for a different home and adds no role, leaving the list
  // empty.
  EXPECT_EQ(Text(Check(user, Token(signing, idp, user))),
            MintRefused("the user has no tech role in this org"));
  SeedRule("r1", idp.base(), "tech", home);
  auto r = Check(user, Token(signing, idp, user));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, PersonChecks{.home_source = "db"});
  Sql(fmt::format("DELETE FROM oidc_trust_rules WHERE org_id = '{}' AND id = 'r1'", org));
  // Takes the place of r1 with an admin rule for anyone: a rule without a home org applies to this
  // visitor, and the admin role satisfies the tech check.
  SeedRule("r2", idp.base(), "admin", "");
  r = Check(user, Token(signing, idp, user));
  EXPECT_TRUE(r) << r.error().text();

  // With identities but no home org on record, even a token is refused.
  std::string homeless = Person("", "tech");
  Sql(
      fmt::format("INSERT INTO user_identities (user_id, issuer, subject) VALUES ('{0}', '{1}', "
                  "'{0}')",
                  homeless, idp.base()));
  // Role and device are both in order, so only the absent home org can cause the refusal.
  Tech(ParsedOrg(org), key.kid, homeless, "approved");
  EXPECT_EQ(Text(Check(homeless, Token(signing, idp, homeless))),
            MintRefused("this person signs in with SSO: the mint carries a fresh access token from "
                        "their organization (decision 202)"));
}

// The issuers another org names: the home's policy, and this org's rules
// written for the visitor's home org.
TEST_F(PersonTest, OtherOrgsIssuers) {
  auth::testing::TestIdp idp;
  auth::testing::TestKey signing("ES256", "e1");
  idp.Publish({&signing});
  techVerifiers(svc);
  std::string token = Token(signing, idp, "u1");
  auto err = [](const Result<auth::OIDCClaims>& r) { return r ? "" : r.error().text(); };
  protocol::HomeApprovalPolicy policy;
  EXPECT_EQ(err(verifyHomeIssuer(svc, ctx, std::nullopt, token)),
            "the person's home org names no sign-in issuer for them");
  EXPECT_EQ(err(verifyHomeIssuer(svc, ctx, policy, token)),
            "the person's home org names no sign-in issuer for them");
  policy.sso = {{.iss = idp.base(), .client_id = "c1"}};
  // One value is no duration and the other is negative; both give the same refusal, quoting the
  // value.
  for (std::string age : {"soon", "-1h"}) {
    policy.sso_max_auth_age = age;
    EXPECT_EQ(err(verifyHomeIssuer(svc, ctx, policy, token)),
              "the home org's max auth age \"" + age + "\" can't be read");
  }
  // The token's sign-in time equals the clock, so its age is 0 seconds, within the 1h limit. An
  // empty limit is accepted too.
  for (std::string age : {"", "0", "1h"}) {
    policy.sso_max_auth_age = age;
    auto c = verifyHomeIssuer(svc, ctx, policy, token);
    ASSERT_TRUE(c) << age << ": " << c.error().text();
    EXPECT_EQ(c->Subject, "u1");
  }
  // The issuer still matches, but the token's audience is c1, so a different client id must fail.
  policy.sso = {{.iss = idp.base(), .client_id = "another"}};
  EXPECT_FALSE(verifyHomeIssuer(svc, ctx, policy, token));

  // A rule of this org for anyone does not speak for a visitor's home.
  SeedRule("r1", idp.base(), "tech", "");
  EXPECT_EQ(err(verifyVisitorIssuer(svc, ctx, ParsedOrg(org), home, token)),
            "no SSO rule of this org names the person's home org");
  SeedRule("r2", idp.base(), "tech", home);
  auto c = verifyVisitorIssuer(svc, ctx, ParsedOrg(org), home, token);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->Subject, "u1");
}

}  // namespace person_checks_test
}  // namespace korvel::signer
