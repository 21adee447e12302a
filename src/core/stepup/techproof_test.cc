/*
 * Runs TechProof with real passkey assertions from a software authenticator and compares the proof
 * it returns, or the exact text of its refusal. Each test seeds a person with a session, inserts
 * trust rules by SQL where it needs them, then calls Prove. A person seeded with an SSO subject
 * has to bring a token as well as the passkey; one seeded without it passes on the passkey alone.
 * For a missing token, Providers turns the refusal's provider list into lines that compare as one
 * vector.
 */
#include "core/access/techproof.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/testing/authenticator.h"
#include "base/encoding.h"
#include "base/random.h"
#include "base/test_ids.h"
#include "core/core.h"
#include "core/service/errors.h"
#include "core/stepup/test_stepup_fixture.h"
#include "protocol/answers.h"

namespace korvel::core {
namespace techproof_test {
namespace {

class TechProofTest : public testing::StepUpFixture {
 protected:
  // The assertion is signed properly whatever kind says, so a refusal comes from the kind, the org
  // text or the token. The person must have been seeded through stepup: authn.at throws for a user
  // without an authenticator.
  Result<Proof> Prove(const Sess& s, std::string_view kind = "passkey",
                      std::string_view sso_token = "") {
    // Drawn once per call, because the same nonce goes to TechProof and under the signature.
    std::string nonce = B64UrlEncode(RandomBytes(16));
    return TechProof(core, ctx, NamedOrg(s.org), nonce,
                     {.kind = std::string(kind),
                      .assertion = {access.Assertion(*stepup.authn.at(s.user), nonce)},
                      .sso_token = std::string(sso_token)});
  }
  // The SSORequired providers as "issuer client scope" lines.
  static std::vector<std::string> Providers(const Result<Proof>& r) {
    std::vector<std::string> out;
    // Success and a plain refusal both give an empty list, so callers assert the failure first.
    if (const SSORequiredError* e = r ? nullptr : As<SSORequiredError>(r.error()))
      for (const protocol::SSOProvider& p : e->HomeSSO)
        out.push_back(p.issuer + " " + p.client_id + " " + p.api_scope);
    return out;
  }
  std::string Provider(std::string_view client) {
    return fmt::format("{} {} api://{}/.default", sso.idp.base(), client, client);
  }
  void RuleOf(std::string_view org, std::string_view id, std::string_view client,
              std::string_view home = "") {
    // No home has to be an unquoted NULL; quoting it would store an empty string instead. Values
    // are pasted into the SQL as they are, so they must not contain quotes.
    std::string home_sql = home.empty() ? "NULL" : fmt::format("'{}'", home);
    Sql(fmt::format(
        "INSERT INTO oidc_trust_rules (org_id, id, issuer, client_id, value, role, home_org) "
        "VALUES ('{}', '{}', '{}', '{}', 'staff', 'tech', {})",
        org, id, sso.idp.base(), client, home_sql));
  }
  // The refusal with providers and the plain one share this text; only the error's type tells them
  // apart.
  static constexpr std::string_view kNeedsToken =
      "refused by policy: step-up: this person signs in with SSO, so each step-up carries a "
      "fresh access token from their organization (decision 202)";
};

TEST_F(TechProofTest, OnlyAPasskeyProof) {
  Sess s = stepup.Seed("tech");
  // "Passkey" shows that case matters, and the token passed along shows that it can't make up for
  // a wrong kind.
  for (std::string_view kind : {"oidc", "", "Passkey"}) {
    Result<Proof> r = Prove(s, kind, "any-token");
    EXPECT_EQ(stepup.Text(r),
              "refused by policy: tech connect needs a passkey step-up on every register and mint "
              "(decision 185)")
        << kind;
  }
  Result<Proof> p = Prove(s);
  ASSERT_TRUE(p) << stepup.Text(p);
  EXPECT_EQ(p->UserID, s.user);
  EXPECT_EQ(p->Roles, std::vector<Role>{Role::kTech});
  EXPECT_TRUE(p->Rules.empty());
  EXPECT_FALSE(p->OIDC);
}

// An org text not of its form: the kind is refused first, then the store's
// refusal of the text.
TEST_F(TechProofTest, AnOrgTextNotOfItsForm) {
  Sess s = stepup.Seed("tech");
  for (std::string named : {std::string("org-x"), std::string("org_not an id"), s.org + "!"}) {
    // Only the org text changes; the copy keeps the user, so the right authenticator still signs.
    Sess t = s;
    t.org = named;
    EXPECT_EQ(stepup.Text(Prove(t, "oidc")),
              "refused by policy: tech connect needs a passkey step-up on every register and mint "
              "(decision 185)")
        << named;
    EXPECT_EQ(stepup.Text(Prove(t)), "store: an org id is required") << named;
  }
}

TEST_F(TechProofTest, ATokenGivesTheRulesAndOnlyThem) {
  Sess s = stepup.Seed("viewer", "u1");
  RuleOf(s.org, "r1", "c1");
  Result<Proof> p = Prove(s, "passkey", sso.Token("u1"));
  ASSERT_TRUE(p) << stepup.Text(p);
  // Viewer is the seeded role and tech comes from rule r1. The vector comparison fixes the order
  // too.
  EXPECT_EQ(p->Roles, (std::vector<Role>{Role::kTech, Role::kViewer}));
  ASSERT_EQ(p->Rules.size(), 1u);
  EXPECT_EQ(p->Rules[0].id, "r1");
  ASSERT_TRUE(p->OIDC);
  ASSERT_EQ(p->OIDC->Rules.size(), 1u);
  EXPECT_EQ(p->OIDC->Rules[0].id, "r1");
  EXPECT_TRUE(p->OIDC->Subject.empty());
}

TEST_F(TechProofTest, AMissingTokenNamesTheHomesProviders) {
  // A person of this org: their home's providers are the org's own, one per
  // issuer and client id, whatever home a rule names.
  Sess s = stepup.Seed("tech", "u1");
  RuleOf(s.org, "r1", "c1");
  RuleOf(s.org, "r2", "c1");
  RuleOf(s.org, "r3", "c2", "org_other");
  Result<Proof> r = Prove(s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrRefused));
  EXPECT_EQ(r.error().text(), kNeedsToken);
  ASSERT_NE(As<SSORequiredError>(r.error()), nullptr);
  EXPECT_EQ(As<SSORequiredError>(r.error())->Reason, kNeedsToken);
  // Three rules give two lines: r1 and r2 share c1, and r3 counts although it names org_other.
  EXPECT_EQ(Providers(r), (std::vector<std::string>{Provider("c1"), Provider("c2")}));

  // Without a home org the refusal is plain.
  Sess homeless = stepup.SeedWithHome(ParsedOrg(s.org), ParsedHome(""), "tech", "u2");
  Result<Proof> plain = Prove(homeless);
  EXPECT_EQ(stepup.Text(plain), kNeedsToken);
  EXPECT_EQ(As<SSORequiredError>(plain.error()), nullptr);
}

TEST_F(TechProofTest, AHomeElsewhereGetsThisOrgsRulesForIt) {
  std::string far = fmt::format("org_far{}", Serial());
  Sql(fmt::format("INSERT INTO org_handles (org_id, handle) VALUES ('{}', 'far{}')", far,
                  Serial()));
  OrgID org = SeedOrg();
  Sess s = stepup.SeedWithHome(org, ParsedHome(far), "tech", "u1");
  RuleOf(org, "r1", "c1");           // names no home
  RuleOf(org, "r2", "c2", far);      // the visitors' provider
  RuleOf(org, "r3", "c2", far);      // the same issuer and client again
  RuleOf(org, "r4", "c3", "org_x");  // another home's
  Result<Proof> r = Prove(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kNeedsToken);
  // Of four rules one line remains: r1 has no home, r4 names org_x, and r2 and r3 merge into c2.
  EXPECT_EQ(Providers(r), std::vector<std::string>{Provider("c2")});
}

}  // namespace
}  // namespace techproof_test
}  // namespace korvel::core
