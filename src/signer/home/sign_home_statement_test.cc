/*
 * Runs SignHomeStatement against the fixture's database and checks the parsed statement, the
 * refusal texts and the audit rows. Tests seed people, devices and links through fixture helpers
 * and raw SQL, then ask through Statement, which opens the envelope and returns its body. Later
 * steps of a test build on rows that earlier ones wrote, so their order matters.
 */
#include "signer/home/sign_home_statement.h"

#include <gtest/gtest.h>

#include "signer/home/home_testing.h"

namespace korvel::signer {
namespace {

using testing::TestKey;
using testing::TestPerson;

class HomeStatementTest : public testing::HomeFixture {
 protected:
  // A failure is recorded but doesn't stop the test: the caller gets an empty statement, with no
  // keys in it.
  protocol::HomeStatement Statement(const SignHomeStatementReq& req) {
    auto r = SignHomeStatement(svc, ctx, req);
    EXPECT_TRUE(r) << r.error().text();
    if (!r) return {};
    auto st = protocol::ParseHomeStatement(Body(r->envelope, "home-statement"));
    EXPECT_TRUE(st) << st.error().text();
    return st ? *st : protocol::HomeStatement{};
  }
  // The admin key goes before the tech key, as the columns do; the link text is what the
  // statement's linked entry repeats.
  void Link(const std::string& user, const std::string& admin_kid, const std::string& tech_kid,
            std::string_view link = "same-machine") {
    Sql(fmt::format(
        "INSERT INTO computer_links (org_id, user_id, admin_kid, tech_kid, link, source) VALUES "
        "('{}', '{}', '{}', '{}', '{}', 'link-step')",
        home, user, admin_kid, tech_kid, link));
  }
};

TEST_F(HomeStatementTest, WhoTheKeyIsFor) {
  TestPerson p = NewPerson(home);
  Admin(home, p.key.kid, p.user, "approved", "owner-bind:x");
  protocol::HomeStatement st = Statement({.home = home.Text(), .kid = NamedKey(p.key.kid)});
  EXPECT_EQ(st.sub, p.user);
  ASSERT_EQ(st.keys.size(), 1u);
  EXPECT_EQ(st.keys[0].kinds, std::vector<std::string>{"admin"});
  EXPECT_EQ(st.keys[0].status, "approved");
  // The text owner-bind:x given to Admin reaches the statement as the word invite.
  EXPECT_EQ(st.keys[0].by, "invite");
  EXPECT_EQ(st.not_after - st.iat, 3'600'000);
  EXPECT_EQ(st.iat, UnixMilli(clock));
  ASSERT_TRUE(st.policy);
  EXPECT_EQ(st.idp, std::vector<protocol::HomeIdentity>{p.idp()});
  // Read before the next Statement call, while the log holds a single SignHomeStatement row for
  // this home.
  EXPECT_EQ(Value(fmt::format("SELECT detail->>'sub' || '|' || (detail->>'kind') || '|' || "
                              "(detail->>'status') FROM signer_audit WHERE org_id = '{}' AND op = "
                              "'SignHomeStatement'",
                              home)),
            p.user + "|admin|approved");

  // Approved as both kinds.
  Tech(home, p.key.kid, p.user, "approved");
  // The admin row still decides the asked kind, so admin comes first and tech is appended.
  EXPECT_EQ(Statement({.home = home.Text(), .kid = NamedKey(p.key.kid)}).keys[0].kinds,
            (std::vector<std::string>{"admin", "tech"}));

  // Registered as a key but given no device row, so it gets past the registration test and fails
  // for want of a person.
  TestKey agent;
  AddKey(agent);
  struct Case {
    const char* name;
    SignHomeStatementReq req;
    std::string want;
    bool audited;
  } cases[] = {
      {"another person's admin key",
       {.home = home.Text(), .kid = NamedKey(p.key.kid), .sub = NewUser(home)},
       "the admin key is another person's",
       true},
      {"an agent key without a person",
       {.home = home.Text(), .kid = NamedKey(agent.kid)},
       "an agent key's statement names the person",
       true},
      {"unregistered key",
       {.home = home.Text(), .kid = NamedKey(TestKey().kid), .sub = p.user},
       "the key isn't registered here",
       true},
      {"no key",
       {.home = home.Text()},
       "a home statement names the home org and the key that asked",
       false},
  };
  // Running total over the cases: the log must hold 1, 2, 3 and then still 3 refusals, as the
  // request without a key isn't audited.
  int audited = 0;
  for (const auto& c : cases) {
    auto r = SignHomeStatement(svc, ctx, c.req);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), Refused(c.want)) << c.name;
    audited += c.audited;
    EXPECT_EQ(AuditCount(home, "SignHomeStatement.refused"), std::to_string(audited)) << c.name;
  }
  // InOrg finding no such org and a missing org row are worded alike, so this text holds by either
  // path.
  auto absent = SignHomeStatement(svc, ctx, {.home = "org_nowhere", .kid = NamedKey(p.key.kid)});
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().text(), Refused("org_nowhere isn't an org of this instance"));
}

TEST_F(HomeStatementTest, PendingAndAgentKeys) {
  TestPerson p = NewPerson(home);
  // The ask has an hour left at the fixture's clock, so it reads as pending rather than expired.
  Admin(home, p.key.kid, p.user, "pending", "owner-bind:x",
        "expires_at = " + testing::SqlTime(clock + std::chrono::hours(1)));
  protocol::HomeStatement st = Statement({.home = home.Text(), .kid = NamedKey(p.key.kid)});
  EXPECT_EQ(st.keys[0].status, "pending");
  // Blank although Admin was given a source: by is stated for approved keys only.
  EXPECT_EQ(st.keys[0].by, "");

  TestPerson t = NewPerson(home);
  Tech(home, t.key.kid, t.user, "approved", "usr_admin");
  // sub is required here, since without an admin row the person comes from the request.
  protocol::HomeStatement ts =
      Statement({.home = home.Text(), .kid = NamedKey(t.key.kid), .sub = t.user});
  EXPECT_EQ(ts.sub, t.user);
  EXPECT_EQ(ts.keys[0].kinds, std::vector<std::string>{"tech"});
  EXPECT_EQ(ts.keys[0].by, "manual");
}

TEST_F(HomeStatementTest, TheLinkedKeyOfTheSameComputer) {
  TestPerson p = NewPerson(home);
  TestKey tech;
  AddKey(tech, "tpm");
  Admin(home, p.key.kid, p.user, "approved");
  Tech(home, tech.kid, p.user, "approved", "oidc-auto:r");
  // The two tpm values come from different rows: link from computer_links, key_kind from the key's
  // own registration.
  Link(p.user, p.key.kid, tech.kid, "tpm");
  protocol::HomeStatement st = Statement({.home = home.Text(), .kid = NamedKey(p.key.kid)});
  ASSERT_EQ(st.keys.size(), 2u);
  EXPECT_EQ(st.keys[1].kid, tech.kid);
  EXPECT_EQ(st.keys[1].link, "tpm");
  EXPECT_EQ(st.keys[1].key_kind, "tpm");
  EXPECT_EQ(st.keys[1].status, "approved");
  EXPECT_EQ(st.keys[1].by, "oidc-auto");
  EXPECT_EQ(st.keys[1].kinds, std::vector<std::string>{"tech"});
  EXPECT_EQ(Value(fmt::format("SELECT detail->>'linked' || '|' || (detail->>'linked_status') FROM "
                              "signer_audit WHERE org_id = '{}' AND op = 'SignHomeStatement'",
                              home)),
            tech.kid + "|approved");

  // Asked from the tech side, the admin key is the linked one.
  protocol::HomeStatement back =
      Statement({.home = home.Text(), .kid = NamedKey(tech.kid), .sub = p.user});
  // The asking key is listed first, so the same pair comes back in the opposite order.
  ASSERT_EQ(back.keys.size(), 2u);
  EXPECT_EQ(back.keys[1].kid, p.key.kid);
  EXPECT_EQ(back.keys[1].kinds, std::vector<std::string>{"admin"});

  // A browser key lists itself alone.
  TestPerson b = NewPerson(home);
  TestKey browser;
  AddKey(browser, "browser");
  Admin(home, browser.kid, b.user, "approved");
  Tech(home, b.key.kid, b.user, "approved");
  Link(b.user, browser.kid, b.key.kid);
  // Both keys are approved and linked, as in the pair above, so the browser kind is what leaves
  // the second one out.
  EXPECT_EQ(Statement({.home = home.Text(), .kid = NamedKey(browser.kid)}).keys.size(), 1u);
}

TEST_F(HomeStatementTest, APersonWhoLeftAndManyIdentities) {
  TestPerson p = NewPerson(home);
  // With the identity NewPerson links, the person has 21 distinct ones, five more than a statement
  // lists.
  for (int i = 0; i < 20; ++i)
    Sql(
        fmt::format("INSERT INTO user_identities (user_id, issuer, subject) VALUES ('{}', "
                    "'https://more.test', 's{:02d}-{}')",
                    p.user, i, p.user));
  Admin(home, p.key.kid, p.user, "approved");
  TestKey tech;
  AddKey(tech);
  Tech(home, tech.kid, p.user, "approved");
  Link(p.user, p.key.kid, tech.kid);
  protocol::HomeStatement st = Statement({.home = home.Text(), .kid = NamedKey(p.key.kid)});
  EXPECT_EQ(st.idp.size(), 16u);
  // Shows that the link works before the person leaves, so its absence below has one cause.
  EXPECT_EQ(st.keys.size(), 2u);

  // Only the user row changes. Devices, approvals, link and identities stay in the database, so
  // the bare statement follows from the person having left.
  Sql(fmt::format("UPDATE users SET removed_at = now() WHERE id = '{}'", p.user));
  protocol::HomeStatement gone = Statement({.home = home.Text(), .kid = NamedKey(p.key.kid)});
  EXPECT_EQ(gone.sub, p.user);
  ASSERT_EQ(gone.keys.size(), 1u);
  EXPECT_EQ(gone.keys[0].status, "none");
  EXPECT_FALSE(gone.policy);
  EXPECT_TRUE(gone.idp.empty());
}

}  // namespace
}  // namespace korvel::signer
