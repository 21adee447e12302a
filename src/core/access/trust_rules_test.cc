/*
 * Exercises adding and removing trust rules against a database, with fakes in place of the
 * federation and notice ports. The base fixture seeds one org, records the notices sent and offers
 * a valid request that each test bends to its case. Adding is checked through the refusal text,
 * the stored row, the audit line and the notice. The removal fixture adds two people and inserts
 * rules directly by SQL, so a test can choose their ids and homes. Refusal tests also check that
 * rules, audit lines and notices are left untouched.
 */
#include "core/access/trust_rules.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/test_ids.h"
#include "core/config/registry_config.h"
#include "core/identity/oidc_rules.h"
#include "core/identity/test_people_fixture.h"
#include "core/ports/testing/home_federation.h"
#include "core/ports/testing/integrations.h"
#include "core/service/errors.h"
#include "registry/state.h"

namespace korvel::core {
namespace {

using testing::Notice;

class TrustRulesTest : public testing::PeopleFixture {
 protected:
  // The base SetUp runs first, as the seeding and the fakes below depend on what it prepares.
  void SetUp() override {
    PeopleFixture::SetUp();
    // A skip or a fatal failure in the base SetUp ends only that function, so it has to be checked
    // here before anything uses the database.
    if (IsSkipped() || HasFatalFailure()) return;
    org = SeedOrg();
    ports::testing::FakeIntegrations(core).Notify =
        [this](const Context&, std::string_view o, std::string_view kind, std::string_view msg) {
          // Copied into owned strings, because the views need not outlive the call that passes
          // them.
          notices.push_back({std::string(o), std::string(kind), std::string(msg)});
        };
  }
  // A request that passes every check as it stands. Claim, MFA, AutoApprove and HomeOrg keep their
  // defaults, so it stands for a plain rule with no home.
  TrustRuleReq Req() {
    return {.Org = ParsedOrg(org),
            .Issuer = "https://idp.example.com/tenant",
            .ClientID = "c1",
            .Value = "staff",
            .Role = "tech",
            .Actor = "user:usr_admin"};
  }
  // A registry whose folded state knows the handles (no entries held).
  void Registry(std::map<std::string, std::string> handles) {
    core.Registry = std::make_shared<RegistryConfig>();
    auto st = std::make_shared<registry::State>();
    st->handles = std::move(handles);
    // The state is filled in before it is set, and set under the registry's mutex.
    MutexLock lock(core.Registry->mu);
    core.Registry->state = st;
    core.Registry->folded_at = 0;
  }
  // Without an argument every home is accepted; with one, every home is refused with that text.
  // The lambda holds its own copy of the text, since it is called after this function has
  // returned.
  void Askable(std::optional<std::string> refusal = std::nullopt) {
    core::ports::testing::FakeHome(core).HomeAskable = [refusal](const Context&,
                                                                 std::string_view) -> Status {
      if (refusal) return Fail(*refusal);
      return Ok();
    };
  }
  // Counts the rules of the seeded org alone, so rules of another org would not show.
  int64_t Rules() { return Count(fmt::format("FROM oidc_trust_rules WHERE org_id = '{}'", org)); }
  // The second argument is put into the SELECT as it stands, so it may be a whole SQL expression
  // joining several columns as well as one column name.
  std::string RuleCol(const std::string& id, std::string_view what) {
    return Value(fmt::format("SELECT {} FROM oidc_trust_rules WHERE id = '{}'", what, id));
  }

  std::string org;
  std::vector<Notice> notices;
};

// Each refusal in the order the checks run (a case may break several rules:
// the first one speaks); nothing is stored and nothing is announced.
TEST_F(TrustRulesTest, AddRefusesInOrder) {
  // Used through its handle below, to reach the refusal for a home that is already on this
  // instance.
  const OrgID here = SeedOrg();  // another org held on this instance
  struct Case {
    std::string name;
    // Applied to a fresh valid request, so what the edit changes is the sole cause of the refusal.
    std::function<void(TrustRuleReq&)> edit;
    // Prepares the registry or the federation fake for the case; null leaves the instance with
    // neither.
    std::function<void()> setup;
    std::string want;
  };
  // The prefix is right and the characters are plain, so the length of 69 is what makes the id
  // fail to parse.
  const std::string long_id = "org_" + std::string(65, 'a');
  std::vector<Case> cases = {
      {"owner role",
       [](TrustRuleReq& r) {
         // Breaks the role rule and the issuer rule at once; the role text in the answer shows
         // that the role is checked first.
         r.Role = "owner";
         r.Issuer = "ftp:x";
       },
       nullptr,
       "refused by policy: an IdP rule grants admin, tech, requester or viewer; the Owner never "
       "depends on an IdP"},
      {"unknown role", [](TrustRuleReq& r) { r.Role = "operator"; }, nullptr,
       "refused by policy: an IdP rule grants admin, tech, requester or viewer; the Owner never "
       "depends on an IdP"},
      {"plain http elsewhere",
       [](TrustRuleReq& r) {
         // The client id is missing too, yet the issuer is what gets refused, so the issuer check
         // comes before the one for empty fields.
         r.Issuer = "http://idp.example.com";
         r.ClientID = "";
       },
       nullptr,
       "refused by policy: auth refused: oidc_issuer: issuer \"http://idp.example.com\" must be "
       "https"},
      {"query string", [](TrustRuleReq& r) { r.Issuer = "https://idp.example.com/?a=1"; }, nullptr,
       "refused by policy: auth refused: oidc_issuer: issuer \"https://idp.example.com/?a=1\" "
       "isn't a URL"},
      {"fragment", [](TrustRuleReq& r) { r.Issuer = "https://idp.example.com/#x"; }, nullptr,
       "refused by policy: auth refused: oidc_issuer: issuer \"https://idp.example.com/#x\" isn't "
       "a URL"},
      {"no client id",
       [](TrustRuleReq& r) {
         // The home couldn't be resolved either, as there is no registry; the answer names the
         // missing client id because visitHome runs after that check.
         r.ClientID = "";
         r.HomeOrg = NamedOrg("nope");
       },
       nullptr, "refused by policy: a rule needs --client-id and --value"},
      {"no value", [](TrustRuleReq& r) { r.Value = ""; }, nullptr,
       "refused by policy: a rule needs --client-id and --value"},
      {"own org", [&](TrustRuleReq& r) { r.HomeOrg = NamedOrg(org); }, nullptr,
       "refused by policy: a rule's home org is a partner's org, never this one"},
      {"id too long", [&](TrustRuleReq& r) { r.HomeOrg = NamedOrg(long_id); }, nullptr,
       "refused by policy: --home_org is the partner org's registry handle"},
      {"bad id character", [](TrustRuleReq& r) { r.HomeOrg = NamedOrg("org_a-b"); }, nullptr,
       "refused by policy: --home_org is the partner org's registry handle"},
      {"handle without registry", [](TrustRuleReq& r) { r.HomeOrg = NamedOrg("Partner"); }, nullptr,
       "refused by policy: this instance has no registry: a rule can't name a home elsewhere"},
      {"unregistered handle", [](TrustRuleReq& r) { r.HomeOrg = NamedOrg("No\"body"); },
       [&] {
         // The registry does hold a handle, so the refusal comes from the failed lookup and not
         // from a missing registry. The quote in the name shows that the text is escaped in the
         // message.
         Registry({{"partner", "org_partner1"}});
       },
       "refused by policy: no registered org \"No\\\"body\""},
      {"handle of an org here", [](TrustRuleReq& r) { r.HomeOrg = NamedOrg("Local"); },
       [&] {
         // "Local" is lowered to find the handle, resolves to the other org's id and is then
         // refused as held here; the message repeats the caller's "Local", not the id.
         Registry({{"local", here.Text()}});
       },
       "refused by policy: Local is an org of this instance: its people sign in here as "
       "themselves, so a rule names no home here"},
      {"no federation", [](TrustRuleReq& r) { r.HomeOrg = NamedOrg("org_partner1"); }, nullptr,
       "refused by policy: this instance has no federation: a rule can't name a home elsewhere"},
      {"home not askable", [](TrustRuleReq& r) { r.HomeOrg = NamedOrg("Partner"); },
       [&] {
         // The handle has to resolve to an org elsewhere first, or the case would stop before the
         // federation is asked.
         Registry({{"partner", "org_partner1"}});
         Askable("no controller in the registry");
       },
       "refused by policy: Partner isn't a registered org this instance can ask: no controller "
       "in the registry"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The registry and the federation fake live in the shared core, so both are put back before
    // each case; otherwise one case's setup would carry over into the next.
    core.Registry = NoRegistry();
    core::ports::testing::FakeHome(core).HomeAskable = nullptr;
    if (tc.setup) tc.setup();
    TrustRuleReq r = Req();
    tc.edit(r);
    // The edit has been applied by now and the setup run before it, so this call sees the case
    // complete.
    Result<std::string> got = AddTrustRule(core, ctx, r);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), tc.want);
    // The text alone doesn't fix the error's kind; callers can tell a policy refusal by
    // kErrRefused.
    EXPECT_TRUE(Is(got.error(), kErrRefused));
  }
  // Checked once after the loop: a row stored by any of the cases would still be there.
  EXPECT_EQ(Rules(), 0);
  EXPECT_EQ(AuditLines(ParsedOrg(org)), 0);
  EXPECT_TRUE(notices.empty());
}

// A plain rule: stored with the default claim and an empty MFA map, read
// back by the verifier's rule source (no oidc_max_auth_age: no limit),
// audited, never announced. The issuers a rule may name.
TEST_F(TrustRulesTest, AddStoresARule) {
  // Plain http is accepted for the loopback hosts here, by name, by IPv4 and by IPv6 address,
  // whereas the refusal test shows it turned down for another host.
  for (std::string issuer : {"http://localhost:8080/idp", "http://127.0.0.1:9/x", "http://[::1]/",
                             "https://idp.example.com/tenant"}) {
    SCOPED_TRACE(issuer);
    TrustRuleReq r = Req();
    r.Issuer = issuer;
    r.Role = "requester";
    Result<std::string> id = AddTrustRule(core, ctx, r);
    ASSERT_TRUE(id) << id.error().text();
    EXPECT_TRUE(id->starts_with("idp_")) << *id;
    // The prefix "idp_" takes 4 of the 30 characters, leaving 26 for the generated part.
    EXPECT_EQ(id->size(), 30u);
    // The coalesce is needed because joining a NULL with || makes the whole SQL result NULL, and
    // home_org is NULL for a rule without a home.
    EXPECT_EQ(RuleCol(*id,
                      "issuer || '|' || claim || '|' || mfa_claim::text || '|' || "
                      "auto_approve_devices || '|' || coalesce(home_org, 'none')"),
              issuer + "|groups|{}|false|none");
    // The keys come back in jsonb's order, shorter names first, not in the order addDetail
    // declares them. The home fields are absent because they are empty.
    EXPECT_EQ(
        LastAudit(ParsedOrg(org), "actor || '|' || verb || '|' || subject || '|' || detail::text"),
        "user:usr_admin|idp.trust.add|" + *id +
            "|{\"role\": \"requester\", \"claim\": "
            "\"groups\", \"value\": \"staff\", \"issuer\": \"" +
            issuer + "\", \"client_id\": \"c1\", \"auto_approve\": false}");
  }
  // Sets the three options the loop left at their defaults, to show that they survive storing and
  // reading back.
  TrustRuleReq r = Req();
  r.Claim = "roles";
  r.MFA = {{"amr", {"mfa", "hwk"}}};
  r.AutoApprove = true;
  Result<std::string> id = AddTrustRule(core, ctx, r);
  ASSERT_TRUE(id) << id.error().text();

  // Reads through the rule source instead of plain SQL, so the MFA map is also decoded from its
  // stored JSON.
  Result<auth::OrgOIDCPolicy> p = ControlRuleSource(*core.DB)(ctx, org);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->MaxAuthAge, Duration{0});
  // Four rules from the loop over the issuers and the one just added.
  ASSERT_EQ(p->Rules.size(), 5u);
  const auth::Rule& last = p->Rules.back();  // ids sort by creation
  EXPECT_EQ(last.id, *id);
  EXPECT_EQ(last.claim, "roles");
  EXPECT_EQ(last.mfa_claim, (auth::MfaClaims{{"amr", {"mfa", "hwk"}}}));
  EXPECT_TRUE(last.auto_approve_devices);
  EXPECT_TRUE(last.home_org.empty());
  EXPECT_TRUE(notices.empty());
}

// A home given as a handle resolves case-blind through the registry; the
// rule stores the org id, the audit line keeps both, and the org hears of
// it after the commit with the value quoted.
TEST_F(TrustRulesTest, AddNamesAHomeOrg) {
  // The key is in lower case, as the lookup lowers what the caller gave before it searches.
  Registry({{"partner", "org_partner1"}});
  Askable();
  // Two spellings of the handle and the id itself. All three must store the same home, while
  // home_ref differs with each.
  for (std::string given : {"PARTNER", "partner", "org_partner1"}) {
    SCOPED_TRACE(given);
    // Each pass announces its own rule, so the count of one below needs an empty list to start
    // from.
    notices.clear();
    TrustRuleReq r = Req();
    r.HomeOrg = NamedOrg(given);
    // The quote inside the value makes the escaping in the notice visible.
    r.Value = "vis\"itors";
    Result<std::string> id = AddTrustRule(core, ctx, r);
    ASSERT_TRUE(id) << id.error().text();
    EXPECT_EQ(RuleCol(*id, "home_org"), "org_partner1");
    EXPECT_EQ(LastAudit(ParsedOrg(org), "(detail->>'home_org') || '|' || (detail->>'home_ref')"),
              "org_partner1|" + given);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].org, org);
    EXPECT_EQ(notices[0].kind, "idp-home");
    // The label and the id are the same text here, so the id appears twice: once as the label and
    // once in the parentheses.
    EXPECT_EQ(
        notices[0].msg,
        "user:usr_admin added SSO rule " + *id +
            ": people of org_partner1 (org_partner1) in group \"vis\\\"itors\" at "
            "https://idp.example.com/tenant may visit as tech, vouched for by their home org");
  }
}

// Adds two people of the org to the base fixture, so that a test can show whose bindings and keys
// a removal touches and whose it leaves.
class RemoveTrustRuleTest : public TrustRulesTest {
 protected:
  void SetUp() override {
    TrustRulesTest::SetUp();
    // The parent's SetUp may have returned early without seeding the org, which the two users
    // need.
    if (IsSkipped() || HasFatalFailure()) return;
    alice = SeedUser(ParsedHome(org));
    bob = SeedUser(ParsedHome(org));
  }
  // Inserts the row directly, so no home is checked and no audit line or notice arises; the counts
  // in the tests then come from the removal alone. Columns not listed take the table's defaults.
  void Rule(std::string_view id, std::string_view role, std::string_view home = "") {
    // A missing home has to be NULL and not an empty string, as AddTrustRule stores it; a real one
    // gets its quotes here, since the format below adds none.
    std::string home_sql = home.empty() ? "NULL" : fmt::format("'{}'", home);
    Sql(fmt::format(
        "INSERT INTO oidc_trust_rules (org_id, id, issuer, client_id, value, role, home_org) "
        "VALUES ('{}', '{}', 'https://idp.example.com', 'c1', 'staff', '{}', {})",
        org, id, role, home_sql));
  }
  // Alice's bindings stand left of the bar and Bob's right of it, so "|" means that neither holds
  // a role.
  std::string Bindings() {
    return BindingsOf(ParsedOrg(org), ParsedPerson(alice)) + "|" +
           BindingsOf(ParsedOrg(org), ParsedPerson(bob));
  }
  std::string alice, bob;
};

// Unknown rules and the Owner-only removals are refused, leaving every rule,
// binding and audit line as they were.
TEST_F(RemoveTrustRuleTest, RefusesAndKeepsTheRule) {
  Rule("idp_admin", "admin");
  Rule("idp_home", "viewer", "org_partner1");
  // The source must be spelled as RemoveTrustRule builds it, the rule's id after "oidc-rule:", or
  // the binding wouldn't count as the rule's.
  Bind(ParsedOrg(org), ParsedPerson(alice), "admin", "oidc-rule:idp_admin");
  struct Case {
    std::string id;
    bool owner;
    std::string want;
  };
  // The unknown id gets the same answer with and without Owner rights. The two real rules each
  // trip a different check: one grants admin, the other only viewer but names a home.
  std::vector<Case> cases = {
      {"idp_none", false, "not found: rule idp_none"},
      {"idp_none", true, "not found: rule idp_none"},
      {"idp_admin", false,
       "refused by policy: only an Owner removes an IdP rule that grants admin (decision 206)"},
      {"idp_home", false,
       "refused by policy: only an Owner removes a rule naming a home org (decision 610)"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.id);
    Status st = RemoveTrustRule(core, ctx, ParsedOrg(org), tc.id, "user:" + bob, tc.owner);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), tc.want);
  }
  EXPECT_EQ(Rules(), 2);
  // Alice's admin role is still there, so the refusal came before any binding was deleted.
  EXPECT_EQ(Bindings(), "admin/oidc-rule:idp_admin|");
  EXPECT_EQ(AuditLines(ParsedOrg(org)), 0);
  EXPECT_TRUE(notices.empty());
}

// An Admin removes a tech rule: the rule and only the bindings it gave go,
// with one audit line and no notice.
TEST_F(RemoveTrustRuleTest, AdminRemovesATechRule) {
  Rule("idp_tech", "tech");
  // Same role as the rule being removed, so that only the source can tell their bindings apart.
  Rule("idp_other", "tech");
  Bind(ParsedOrg(org), ParsedPerson(alice), "tech", "oidc-rule:idp_tech");
  Bind(ParsedOrg(org), ParsedPerson(alice), "tech", "oidc-rule:idp_other");
  Bind(ParsedOrg(org), ParsedPerson(alice), "viewer", "direct");
  Bind(ParsedOrg(org), ParsedPerson(bob), "tech", "oidc-rule:idp_tech");
  ASSERT_TRUE(RemoveTrustRule(core, ctx, ParsedOrg(org), "idp_tech", "user:" + bob, false));
  EXPECT_EQ(Rules(), 1);
  // Alice loses one of three bindings and keeps tech through the other rule and viewer given
  // directly; Bob loses his only one, so nothing follows the bar.
  EXPECT_EQ(Bindings(), "tech/oidc-rule:idp_other,viewer/direct|");
  EXPECT_EQ(AuditLines(ParsedOrg(org)), 1);
  // home_org is left out of the detail because the rule had none; the role comes from the stored
  // row, as the caller passes only an id.
  EXPECT_EQ(
      LastAudit(ParsedOrg(org), "actor || '|' || verb || '|' || subject || '|' || detail::text"),
      "user:" + bob + "|idp.trust.remove|idp_tech|{\"role\": \"tech\"}");
  EXPECT_TRUE(notices.empty());
}

// An Owner removes an admin rule naming a home: the API key of a creator who
// held admin only through it is suspended, and the org hears of the home.
TEST_F(RemoveTrustRuleTest, OwnerRemovesAHomeRule) {
  // Needs an Owner on both counts, for granting admin and for naming a home.
  Rule("idp_home", "admin", "org_partner1");
  Bind(ParsedOrg(org), ParsedPerson(alice), "admin", "oidc-rule:idp_home");
  // Made while Alice still holds admin through the rule; removing the rule then leaves her with no
  // role at all.
  std::string key = SeedReadKey(ParsedOrg(org), ParsedPerson(alice));
  ASSERT_TRUE(RemoveTrustRule(core, ctx, ParsedOrg(org), "idp_home", "operator:local", true));
  EXPECT_EQ(Rules(), 0);
  EXPECT_EQ(Bindings(), "|");
  // The key is suspended and not deleted: its row is still there to be read.
  EXPECT_EQ(Value(fmt::format("SELECT state FROM api_keys WHERE id = '{}'", key)), "suspended");
  EXPECT_EQ(LastAudit(ParsedOrg(org), "verb || '|' || detail::text"),
            "idp.trust.remove|{\"role\": \"admin\", \"home_org\": \"org_partner1\"}");
  // Exactly one notice, although the removal also took a binding and suspended a key.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].kind, "idp-home");
  EXPECT_EQ(notices[0].msg,
            "operator:local removed SSO rule idp_home naming the home org org_partner1: its "
            "people visit here no more through it");
}

}  // namespace
}  // namespace korvel::core
