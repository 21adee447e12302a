/*
 * Runs SSOOff on seeded rows and compares what it returns with what the tables, the audit log and
 * the notices then hold. The fixture gives one org rules at two issuers, a person of its own, and
 * a guest whose home is another org, so each test can tell what belongs to the provider being
 * turned off from what merely stands beside it. One test checks the full change; the others check
 * refusals, a require_sso that was never set, and a dry run. The Sql helpers read org, so it has
 * to be seeded before they are called.
 */
#include "core/people/ssooff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/test_ids.h"
#include "core/identity/test_people_fixture.h"
#include "core/ports/testing/integrations.h"
#include "core/service/errors.h"
#include "store/store.h"

namespace korvel::core {
namespace {

using testing::PeopleFixture;

constexpr std::string_view kOwn = "https://login.example/tenant";
constexpr std::string_view kPartner = "https://partner.example";

class SSOOffTest : public PeopleFixture {
 protected:
  void SetUp() override {
    PeopleFixture::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it is checked
    // again here before any SQL runs.
    if (IsSkipped() || HasFatalFailure()) return;
    org = SeedOrg();
    partnerOrg = SeedOrg();
    // r1 and r3 name the org's own provider, r2 a partner's.
    Rule("r1", kOwn, "admin");
    Rule("r2", kPartner, "viewer");
    Rule("r3", kOwn, "viewer");
    own = SeedUser(ParsedHome(org));
    // The last argument is the binding's source. The two roles tied to r1 and r3 must go with
    // their rules; the tech role below names no source and is stored as "direct".
    Bind(ParsedOrg(org), ParsedPerson(own), "admin", "oidc-rule:r1");
    Bind(ParsedOrg(org), ParsedPerson(own), "viewer", "oidc-rule:r3");
    Bind(ParsedOrg(org), ParsedPerson(own), "tech");
    Link(own, kOwn);
    // The guest's home is partnerOrg, yet they hold a role in org through r2. That makes them the
    // control case for both rules and links.
    guest = SeedUser(ParsedHome(partnerOrg));
    Bind(ParsedOrg(org), ParsedPerson(guest), "viewer", "oidc-rule:r2");
    Link(guest, kPartner);
    Link(guest, kOwn);  // a person of another org keeps their link
    // Each notice is kept as "org kind message", so one string comparison covers all three. The
    // lambda holds this and is valid only while the fixture lives.
    ports::testing::FakeIntegrations(core).Notify =
        [this](const Context&, std::string_view o, std::string_view kind, std::string_view msg) {
          notices.push_back(fmt::format("{} {} {}", o, kind, msg));
        };
  }
  // Client and value are the same in each rule, so issuer is what sets r2 apart from r1 and r3
  // when SSOOff picks rules.
  void Rule(std::string_view id, std::string_view issuer, std::string_view role) {
    Sql(fmt::format(
        "INSERT INTO oidc_trust_rules (org_id, id, issuer, client_id, value, role) VALUES "
        "('{}', '{}', '{}', 'client', 'group', '{}')",
        org, id, issuer, role));
  }
  // Each link gets a fresh subject, so own and guest are two different identities at kOwn.
  void Link(const std::string& user, std::string_view issuer) {
    Sql(fmt::format(
        "INSERT INTO user_identities (user_id, issuer, subject) VALUES ('{}', '{}', '{}')", user,
        issuer, NewID("sub")));
  }
  // A test that doesn't call this has no require_sso row at all, which is a different state from a
  // stored false.
  void RequireSSO(bool on) {
    Sql(
        fmt::format("INSERT INTO org_settings (org_id, key, value) VALUES ('{}', 'require_sso', "
                    "'{}')",
                    org, on ? "true" : "false"));
  }
  // Rules, bindings, links and the require_sso row as one text.
  std::string State() {
    // SetUp followed by RequireSSO(true) gives "r1,r2,r3 4 3 true": the rule ids, the org's
    // bindings, the links of every user, the setting. In SQL, joining NULL with || gives NULL, so
    // without the coalesce a missing setting would blank the whole text.
    return Value(fmt::format(
        "SELECT (SELECT string_agg(id, ',' ORDER BY id) FROM oidc_trust_rules WHERE org_id = "
        "'{0}') || ' ' || (SELECT count(*) FROM role_bindings WHERE org_id = '{0}') || ' ' || "
        "(SELECT count(*) FROM user_identities) || ' ' || coalesce((SELECT value::text FROM "
        "org_settings WHERE org_id = '{0}' AND key = 'require_sso'), '-')",
        org));
  }

  std::string org, partnerOrg, own, guest;
  std::vector<std::string> notices;
};

TEST_F(SSOOffTest, TurnsTheOwnProviderOffWhole) {
  RequireSSO(true);
  Result<SSOOffResult> r = SSOOff(core, ctx, ParsedOrg(org), kOwn, "user:boss");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->issuer, kOwn);
  EXPECT_EQ(r->rules, (std::vector<std::string>{"r1", "r3"}));
  // Two people are linked at kOwn, but only own has this org as home, so one link is cleared.
  EXPECT_EQ(r->links, 1);
  // The field tells whether this call turned the setting off, not its value afterwards, which is
  // false.
  EXPECT_TRUE(r->require_sso);
  // The partner's rule and the direct role stay, and so does the guest's link.
  EXPECT_EQ(Value(fmt::format("SELECT string_agg(id, ',') FROM oidc_trust_rules WHERE org_id = "
                              "'{}'",
                              org)),
            "r2");
  // The source is part of the text because the role alone is ambiguous: own's viewer from r3 must
  // go while the guest's viewer from r2 stays.
  EXPECT_EQ(Value(fmt::format("SELECT string_agg(role || '/' || source, ',' ORDER BY role) FROM "
                              "role_bindings WHERE org_id = '{}'",
                              org)),
            "tech/direct,viewer/oidc-rule:r2");
  EXPECT_EQ(Count(fmt::format("FROM user_identities WHERE user_id = '{}'", guest)), 2);
  EXPECT_EQ(Count(fmt::format("FROM user_identities WHERE user_id = '{}'", own)), 0);
  // The row is kept and set to false, not deleted.
  EXPECT_EQ(
      Value(fmt::format(
          "SELECT value::text FROM org_settings WHERE org_id = '{}' AND key = 'require_sso'", org)),
      "false");
  // The keys stand in the order jsonb gives them, shorter first and then by bytes: links, rules,
  // issuer, require_sso. Listing them in another order here would fail the comparison.
  EXPECT_EQ(LastAudit(ParsedOrg(org), "verb || ' ' || subject || ' ' || detail::text"),
            fmt::format(R"(org.sso.off {} {{"links": 1, "rules": ["r1", "r3"], "issuer": "{}", )"
                        R"("require_sso": true}})",
                        org, kOwn));
  EXPECT_EQ(notices, std::vector<std::string>{fmt::format(
                         "{} sso-off user:boss turned this org's SSO off for {}: 2 trust rule(s) "
                         "removed, 1 SSO link(s) cleared, require_sso turned off: true; its "
                         "people now sign in and write with their passkey alone",
                         org, kOwn)});
}

// A refused call must leave rows, audit log and notices as they were, whichever check refused it.
TEST_F(SSOOffTest, RefusalsChangeNothing) {
  RequireSSO(true);
  std::string before = State();
  // Counted up front, so the check doesn't depend on how many audit lines the seeding wrote.
  int64_t lines = AuditLines(ParsedOrg(org));
  struct tc {
    std::string issuer, want;
  };
  // The first case adds only a trailing slash to kOwn: issuers are matched exactly, with no
  // normalising. In the second the guest is linked at kPartner but belongs to partnerOrg, so the
  // link doesn't count.
  for (const tc& t : std::vector<tc>{
           {std::string(kOwn) + "/",
            fmt::format("refused by policy: no trust rule in this org names the issuer \"{}/\": "
                        "name your org's own provider as `idp trust list` shows it",
                        kOwn)},
           // The partner's provider has a rule but none of this org's own people.
           {std::string(kPartner),
            fmt::format("refused by policy: none of this org's own people is linked at \"{}\", "
                        "so it isn't this org's own provider: remove a partner's rule with idp "
                        "trust remove",
                        kPartner)},
       }) {
    Result<SSOOffResult> r = SSOOff(core, ctx, ParsedOrg(org), t.issuer, "user:boss");
    ASSERT_FALSE(r) << t.issuer;
    EXPECT_EQ(r.error().text(), t.want);
    EXPECT_EQ(State(), before);
  }
  EXPECT_EQ(AuditLines(ParsedOrg(org)), lines);
  EXPECT_TRUE(notices.empty());
}

TEST_F(SSOOffTest, RequireSSOAlreadyOffIsLeftAlone) {
  Result<SSOOffResult> r = SSOOff(core, ctx, ParsedOrg(org), kOwn, "user:boss");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->require_sso);
  // With nothing to turn off, SSOOff doesn't insert a row that says false.
  EXPECT_EQ(Count(fmt::format("FROM org_settings WHERE org_id = '{}'", org)), 0);
  // Asserted, not expected, because the next line indexes the first notice.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_TRUE(notices[0].find("require_sso turned off: false;") != std::string::npos);
}

TEST_F(SSOOffTest, ADryRunAnswersButKeepsAndTellsNothing) {
  RequireSSO(true);
  std::string before = State();
  int64_t lines = AuditLines(ParsedOrg(org));
  Result<SSOOffResult> r = SSOOff(core, store::WithDryRun(ctx), ParsedOrg(org), kOwn, "user:boss");
  ASSERT_TRUE(r) << r.error().text();
  // The answer equals that of the real run in the first test, although the rows checked below
  // haven't changed.
  EXPECT_EQ(r->rules, (std::vector<std::string>{"r1", "r3"}));
  EXPECT_TRUE(r->require_sso);
  EXPECT_EQ(State(), before);
  EXPECT_EQ(AuditLines(ParsedOrg(org)), lines);
  EXPECT_TRUE(notices.empty());
}

}  // namespace
}  // namespace korvel::core
