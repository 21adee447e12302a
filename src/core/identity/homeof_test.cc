#include "core/identity/homeof.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/home_ask_kind.h"
#include "base/home_status.h"
#include "base/ids.h"
#include "base/random.h"
#include "base/test_ids.h"
#include "core/identity/carried.h"
#include "core/identity/test_sso_fixture.h"
#include "core/ports/home_federation.h"
#include "core/ports/testing/home_federation.h"
#include "core/service/errors.h"
#include "store/store.h"

namespace korvel::core {
namespace homeof_test {

using namespace std::chrono_literals;

std::string SettingOf(const SettingsMap& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? "<unset>" : it->second;
}

TEST(PolicySettings, StrictestWithoutWord) {
  using P = protocol::HomeApprovalPolicy;
  struct Case {
    std::string name;
    std::optional<P> policy;
    std::string session, window, browser, resume;
  } cases[] = {
      {"no policy", std::nullopt, R"("4h")", R"("0")", R"("0")", R"("ask")"},
      {"session only", P{.session_length = "8h"}, R"("8h")", R"("0")", R"("0")", R"("ride")"},
      {"asks resume", P{.write_window = "1h", .ask = {"window_device_resume"}}, R"("4h")",
       R"("1h")", R"("0")", R"("ask")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsMap m = policySettings(c.policy);
    EXPECT_EQ(m.size(), 4u);
    EXPECT_EQ(SettingOf(m, "session_length"), c.session);
    EXPECT_EQ(SettingOf(m, "write_window"), c.window);
    EXPECT_EQ(SettingOf(m, "write_window_browser"), c.browser);
    EXPECT_EQ(SettingOf(m, "window_device_resume"), c.resume);
  }
}

class HomeOfTest : public testing::SSOFixture {
 protected:
  void Source(std::string s) {
    core::ports::testing::FakeHome(core).HomeSource = [s = std::move(s)](const Context&) {
      return s;
    };
  }
  void Setting(std::string_view org, std::string_view key, std::string_view json_value) {
    Sql(fmt::format("INSERT INTO org_settings (org_id, key, value) VALUES ('{}', '{}', '{}')", org,
                    key, json_value));
  }
  Result<auth::OIDCClaims> Check(std::string_view org, std::string_view home,
                                 const std::string& token,
                                 const std::optional<HomeAsk>& ask = std::nullopt) {
    return verifyHomeSSO(core, ctx, NamedOrg(org), NamedOrg(home), token,
                         {.AccessToken = true, .IdentityOnly = true}, ask);
  }
};

// The home's settings by where its word comes from.
TEST_F(HomeOfTest, HomeSettingsBySource) {
  OrgID org = SeedOrg(), home = SeedOrg();
  Setting(home, "session_length", R"("8h")");
  std::optional<protocol::HomeApprovalPolicy> policy;
  core::ports::testing::FakeHome(core).HomePolicy =
      [&](const Context&, std::string_view o,
          std::string_view h) -> Result<protocol::HomeApprovalPolicy> {
    EXPECT_EQ(o, org);
    if (!policy) return Fail("no answer kept");
    return *policy;
  };
  // db, held here: the home's full effective settings.
  Result<SettingsMap> m = homeSettings(core, ctx, org, home);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(SettingOf(*m, "session_length"), R"("8h")");
  EXPECT_GT(m->size(), 4u);
  // signed: the signed policy, the strictest without one.
  Source("signed");
  m = homeSettings(core, ctx, org, home);
  ASSERT_TRUE(m);
  EXPECT_EQ(SettingOf(*m, "session_length"), R"("4h")");
  policy = protocol::HomeApprovalPolicy{.session_length = "12h"};
  EXPECT_EQ(SettingOf(*homeSettings(core, ctx, org, home), "session_length"), R"("12h")");
  // A home elsewhere under db: its signed policy too.
  Source("db");
  EXPECT_EQ(SettingOf(*homeSettings(core, ctx, org, ParsedOrg("org_far9")), "session_length"),
            R"("12h")");
  // carried with a statement: the carried policy, none before a check passed.
  Source("carried");
  Context rc = WithHomeStatement(ctx, "c3RhdGVtZW50", "dHJ1c3Q");
  EXPECT_EQ(SettingOf(*homeSettings(core, rc, org, home), "session_length"), R"("4h")");
  core::ports::testing::FakeHome(core).HomeCarried =
      [](const Context&, const HomeAsk&, std::span<const uint8_t>,
         std::span<const uint8_t>) -> Result<CarriedAnswer> {
    return CarriedAnswer{.Status = HomeStatus::kApproved,
                         .Policy = protocol::HomeApprovalPolicy{.session_length = "16h"}};
  };
  (void)carriedStatus(core, rc,
                      {.Org = org,
                       .Home = home,
                       .Kid = ParsedKey("kaaaaaaaaaaaaaaaaaaaaaaaaaa"),
                       .UserID = ParsedPerson("usr_00000000000000000000000001")});
  EXPECT_EQ(SettingOf(*homeSettings(core, rc, org, home), "session_length"), R"("16h")");
}

TEST_F(HomeOfTest, NamesAndHomes) {
  OrgID org = SeedOrg();
  EXPECT_EQ(orgLabel(core, ctx, org), HandleOf(org));
  EXPECT_EQ(orgLabel(core, ctx, NamedOrg("org_nowhere")), "org_nowhere");
  EXPECT_EQ(orgLabel(core, ctx, NamedOrg("not an id")), "not an id");
  Result<OrgNamePair> n = OrgNames(core, ctx, org);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Handle, HandleOf(org));
  EXPECT_FALSE(n->Name.empty());

  // A person of a home held here has no subject at home; AtHome leaves the
  // ask alone, whatever home it names.
  std::string user = SeedUser(org).Text();
  Result<HomeOfAccount> h = homeOf(core, ctx, ParsedPerson(user));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Home, org.Text());
  EXPECT_EQ(h->Sub, "");
  Result<HomeAsk> a =
      AtHome(core, ctx, {.Home = ParsedOrg("org_other"), .UserID = ParsedPerson(user)});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->HomeSub, "");
  EXPECT_EQ(SubAtHome(*a), user);
  EXPECT_TRUE(Is(homeOf(core, ctx, ParsedPerson("usr_0MISSING000000000000000000")).error(),
                 store::kErrNoRows));
}

// A person of a home held here whose rows decide: the home's own rules.
// Where the home's word decides: the issuers of its policy, with its
// maximum authentication age; no word is a refusal, never the acting org's
// rules.
TEST_F(HomeOfTest, VerifyHomeSSO) {
  OrgID org = SeedOrg(), home = SeedOrg();
  sso.TrustRule(home, "r1", "staff", "admin");
  std::string token = sso.Token("alice");
  Result<auth::OIDCClaims> got = Check(org, home, token);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Subject, "alice");

  Source("signed");
  sso.TrustRule(org, "r2", "staff", "admin");  // the acting org's own rule never counts
  got = Check(org, home, token);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            fmt::format("refused by policy: no current word from your home org {} on its sign-in "
                        "issuers: try again shortly",
                        home));
  EXPECT_TRUE(Is(got.error(), kErrRefused));
  // At home the source doesn't matter.
  EXPECT_TRUE(Check(home, home, token));

  // A fresh ask brings the policy.
  int asks = 0;
  std::string max_age;
  core::ports::testing::FakeHome(core).HomeApproval = [&](const Context&,
                                                          const HomeAsk& a) -> Result<HomeAnswer> {
    ++asks;
    EXPECT_TRUE(a.Fresh);
    EXPECT_EQ(a.Org, org);
    EXPECT_EQ(a.Home, home);
    return HomeAnswer{.Status = HomeStatus::kApproved,
                      .Policy = protocol::HomeApprovalPolicy{.sso_max_auth_age = max_age,
                                                             .sso = {{sso.idp.base(), "c1"}}}};
  };
  HomeAsk ask{.Kid = ParsedKey("kaaaaaaaaaaaaaaaaaaaaaaaaaa"),
              .UserID = ParsedPerson("usr_00000000000000000000000001"),
              .Kind = HomeAskKind::kAdmin};
  got = Check(org, home, token, ask);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(asks, 1);
  struct Case {
    std::string max_age, want;
  } cases[] = {
      {"0", "ok"},
      {"1h", "auth refused: oidc_auth_age: auth_time is missing or older than 1h0m0s"},
      {"soon", fmt::format("your home org {}'s max auth age \"soon\" can't be read", home)},
      {"-1h", fmt::format("your home org {}'s max auth age \"-1h\" can't be read", home)},
  };
  for (const Case& c : cases) {
    max_age = c.max_age;
    got = Check(org, home, token, ask);
    EXPECT_EQ(got ? "ok" : got.error().text(), c.want) << c.max_age;
  }
}

// A visitor from a home on another controller signs in with this org's
// rules that name that home.
TEST_F(HomeOfTest, VisitorSSO) {
  OrgID org = SeedOrg();
  std::string far = "org_far3";
  std::string token = sso.Token("bob");
  Result<auth::OIDCClaims> got = Check(org, far, token);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "no SSO rule of this org names your home org org_far3");
  sso.TrustRule(org, "r1", "staff", "admin", ParsedHome(far));
  got = Check(org, far, token);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Subject, "bob");
  got = Check("", far, token);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "refused by policy: a visitor from org_far3 signs in to the org they visit: name it");
}

// The person a home names by subject: a live visiting account of that home
// with the subject, else an account of a home held here named by its id;
// any other subject, one not of an account id's form too, is no person of
// the home here.
TEST_F(HomeOfTest, HomePersonBySubject) {
  OrgID home = SeedOrg();
  std::string local = SeedUser(home).Text();
  std::string visitor = NewID("usr");
  Sql(fmt::format(
      "INSERT INTO users (id, display_name, home_org, home_sub, ident) VALUES ('{}', 'V', "
      "'org_far7', 'sub-at-home', '{}@far.example')",
      visitor, visitor));
  std::string other = SeedUser(SeedOrg()).Text();
  struct Case {
    std::string name, home, subject;
    std::string user, sub;  // the ask's person and subject; user empty: refused
  } cases[] = {
      {"a visitor by subject", "org_far7", "sub-at-home", visitor, "sub-at-home"},
      {"a person of a home here by id", home.Text(), local, local, ""},
      {"a person of another home", home.Text(), other, "", ""},
      {"a visitor's id", "org_far7", visitor, "", ""},
      {"an unknown id", home.Text(), "usr_0UNKNOWN00000000000000000", "", ""},
      {"a subject of no id's form", home.Text(), "not-an-id", "", ""},
      {"an empty subject", home.Text(), "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<HomeAsk> got = HomePerson(core, ctx, ParsedOrg(c.home), c.subject);
    if (c.user.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(),
                fmt::format("refused by policy: not a person of {} here", c.home));
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_TRUE(ids::TextIs(c.home, got->Home)) << c.home;
    EXPECT_TRUE(ids::TextIs(c.user, got->UserID)) << c.user;
    EXPECT_EQ(got->HomeSub, c.sub);
  }
}

TEST_F(HomeOfTest, VisitorProviders) {
  OrgID org = SeedOrg();
  sso.TrustRule(org, "r1", "staff", "admin", ParsedOrg("org_far4"));
  sso.TrustRule(org, "r2", "ops", "viewer", ParsedOrg("org_far4"));  // same issuer and client
  sso.TrustRule(org, "r3", "staff", "admin", ParsedOrg("org_far5"));
  sso.TrustRule(org, "r4", "staff", "admin");
  ASSERT_TRUE(core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    std::vector<VisitorProvider> got =
        KORVEL_TRY(visitorProviders(ctx, tx, org, ParsedOrg("org_far4")));
    EXPECT_EQ(got.size(), 1u);
    if (!got.empty()) {
      EXPECT_EQ(got[0].Issuer, sso.idp.base());
      EXPECT_EQ(got[0].ClientID, "c1");
      EXPECT_EQ(got[0].Scope, "api://c1/.default");
    }
    got = KORVEL_TRY(visitorProviders(ctx, tx, org, ParsedOrg("org_far6")));
    EXPECT_TRUE(got.empty());
    return Ok();
  }));
}

}  // namespace homeof_test
}  // namespace korvel::core
