#include "core/home/homenotice_apply.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/home_ask_kind.h"
#include "base/home_status.h"
#include "base/ids.h"
#include "base/random.h"
#include "base/test_ids.h"
#include "core/identity/homeof.h"
#include "core/identity/people.h"
#include "core/identity/test_home_fixture.h"
#include "core/org/homenotice.h"
#include "core/ports/home_federation.h"
#include "core/ports/testing/home_federation.h"
#include "core/service/errors.h"
#include "store/store.h"

namespace korvel::core {
namespace homenotice_apply_test {

using namespace std::chrono_literals;

class HomeNoticeApplyTest : public testing::HomeFixture {
 protected:
  void SetUp() override {
    HomeFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    RecordNotices();
  }
  // A visiting account of a home on another controller, with a new key, in
  // a new org.
  Outside SeedVisitor() {
    Outside o{.org = SeedOrg().Text(), .home = fmt::format("org_far{}", Serial())};
    o.user = NewID("usr");
    o.kid = NewKey();
    Sql(fmt::format(
        "INSERT INTO users (id, display_name, home_org, home_sub, ident) VALUES ('{0}', 'Visitor', "
        "'{1}', 'sub-{0}', '{0}@far.example')",
        o.user, o.home));
    return o;
  }
  HomeAsk VisitorAsk(const Outside& o, std::string_view kind = "admin") {
    HomeAsk a = AskOf(o);
    a.HomeSub = "sub-" + o.user;
    a.Kind = ParseHomeAskKind(kind).value();
    return a;
  }
  // An open session of user with kid valid for orgs (a Postgres array text).
  std::string Session(const std::string& user, const std::string& kid, std::string_view orgs) {
    std::string id = NewID("ses");
    Sql(fmt::format(
        "INSERT INTO sessions (id, user_id, org_ids, kid, expires_at) VALUES ('{}', '{}', '{}', "
        "'{}', now() + interval '1 hour')",
        id, user, orgs, kid));
    return id;
  }
  bool Revoked(const std::string& session) {
    return Value(fmt::format("SELECT revoked_at IS NOT NULL FROM sessions WHERE id = '{}'",
                             session)) == "true";
  }
  std::string LocalRow(const Outside& o, std::string_view table = "admin_devices") {
    return Value(fmt::format(
        "SELECT coalesce((SELECT status || ' ' || outside_local FROM {} WHERE org_id = '{}' AND "
        "kid = '{}'), '<none>')",
        table, o.org, o.kid));
  }
  void Local(const Outside& o, std::string_view table, std::string_view status) {
    Sql(fmt::format(
        "INSERT INTO {} (org_id, kid, user_id, status, outside_local, outside_home, local_until) "
        "VALUES ('{}', '{}', '{}', '{}', 'home-unreachable', '{}', now() + interval '1 hour')",
        table, o.org, o.kid, o.user, status, o.home));
  }
  std::string LiveMint(const Outside& o) {
    std::string id = NewID("tmt");
    Sql(fmt::format(
        "INSERT INTO tech_mints (org_id, user_id, kid, cert_fp, issued_at, not_after, reason, "
        "id, state) VALUES ('{}', '{}', '{}', '{}', '{}', '{}', 'support', '{}', 'live')",
        o.org, o.user, o.kid, HexEncode(RandomBytes(32)), TS(now - 5min), TS(now + 2h), id));
    return id;
  }
  std::string MintState(const std::string& id) {
    return Value(fmt::format("SELECT state FROM tech_mints WHERE id = '{}'", id));
  }
  Time Later() { return now + 1h; }
};

// An admin notice: the local approval step first, then the key's open
// sessions of that person valid for this org; "approved" revokes nothing;
// under "db" a person of a home held here is this instance's own business.
TEST_F(HomeNoticeApplyTest, AdminNotices) {
  struct Case {
    std::string name, source, status;
    bool visitor;
    bool revoked;       // the person's session of the key for this org
    std::string local;  // the local row afterwards
  } cases[] = {
      {"db, person held here", "db", "revoked", false, false, "approved home-unreachable"},
      {"db, visitor", "db", "revoked", true, true, "revoked home-revoked"},
      {"signed, revoked", "signed", "blocked", false, true, "revoked home-revoked"},
      {"signed, approved", "signed", "approved", false, false, "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Source(c.source);
    Outside o = c.visitor ? SeedVisitor() : SeedOutside();
    HomeAsk ask = c.visitor ? VisitorAsk(o) : AskOf(o);
    Local(o, "admin_devices", "approved");
    std::string mine = Session(o.user, o.kid, fmt::format("{{{}}}", o.org));
    std::string both = Session(o.user, o.kid, fmt::format("{{{},{}}}", SeedOrg(), o.org));
    std::string elsewhere = Session(o.user, o.kid, fmt::format("{{{}}}", SeedOrg()));
    std::string other_key = Session(o.user, NewKey(), fmt::format("{{{}}}", o.org));
    std::string other_person =
        Session(SeedUser(ParsedHome(o.org)).Text(), o.kid, fmt::format("{{{}}}", o.org));
    ASSERT_TRUE(ApplyHomeNotice(core, ctx, ParseEnum<HomeStatus>(c.status).value(), Later(), ask));
    EXPECT_EQ(Revoked(mine), c.revoked);
    EXPECT_EQ(Revoked(both), c.revoked);
    EXPECT_FALSE(Revoked(elsewhere));
    EXPECT_FALSE(Revoked(other_key));
    EXPECT_FALSE(Revoked(other_person));
    EXPECT_EQ(LocalRow(o), c.local);
  }
}

// A tech notice cuts the device's live tunnels here, unless this org
// approved the device itself and the home alone doesn't decide.
TEST_F(HomeNoticeApplyTest, TechNotices) {
  struct Case {
    std::string name, source;
    std::string row;  // "own" (approved by this org), "local", "none"
    bool cut;
  } cases[] = {
      {"own row, carried without a statement", "carried", "own", false},
      {"own row, the home alone decides", "signed", "own", true},
      {"no row here", "signed", "none", true},
      {"a local approval", "carried", "local", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Source(c.source);
    Outside o = SeedOutside();
    HomeAsk ask = AskOf(o);
    ask.Kind = HomeAskKind::kTech;
    if (c.row == "own")
      Sql(fmt::format(
          "INSERT INTO tech_devices (org_id, kid, user_id, status, approved_by) VALUES ('{}', "
          "'{}', '{}', 'approved', 'user:x')",
          o.org, o.kid, o.user));
    if (c.row == "local") Local(o, "tech_devices", "approved");
    std::string mint = LiveMint(o);
    notices.clear();
    ASSERT_TRUE(ApplyHomeNotice(core, ctx, HomeStatus::kRevoked, Later(), ask));
    EXPECT_EQ(MintState(mint), c.cut ? "revoked" : "live");
    if (c.row == "local") {
      EXPECT_EQ(LocalRow(o, "tech_devices"), "revoked home-revoked");
    }
    if (!c.cut) continue;
    EXPECT_EQ(LastAudit(ParsedOrg(o.org), "verb || ' ' || actor"),
              "tech.revoke.home-notice system:home-approval");
    EXPECT_EQ(notices.back(),
              fmt::format("{} tech-device-revoked the home org {} no longer approves tech device "
                          "{} of {} (or can't be reached, with no local approval here): its 1 live "
                          "tunnel(s) here are cut",
                          o.org, o.home, o.kid, personLabel(core, ctx, NamedPerson(o.user))));
  }
  // "approved" cuts nothing.
  Source("signed");
  Outside o = SeedOutside();
  HomeAsk ask = AskOf(o);
  ask.Kind = HomeAskKind::kTech;
  std::string mint = LiveMint(o);
  ASSERT_TRUE(ApplyHomeNotice(core, ctx, HomeStatus::kApproved, Later(), ask));
  EXPECT_EQ(MintState(mint), "live");
}

// A departure removes a visiting account with no membership here: marked
// removed, passkeys, identities and sessions gone, one instance line; twice
// is harmless; a newer account, or one that isn't visiting, stays.
TEST_F(HomeNoticeApplyTest, HomeGoneWithoutMemberships) {
  Outside o = SeedVisitor();
  Sql(fmt::format(
      "INSERT INTO passkeys (user_id, credential_id, public_key) VALUES ('{0}', '\\x01{1}', "
      "'\\x02');"
      "INSERT INTO user_identities (user_id, issuer, subject) VALUES ('{0}', 'https://idp', '{0}')",
      o.user, HexEncode(RandomBytes(8))));
  std::string session = Session(o.user, o.kid, fmt::format("{{{}}}", o.org));
  auto removed = [&] {
    return Value(
        fmt::format("SELECT (removed_at IS NOT NULL)::text || ' ' || (SELECT count(*) "
                    "FROM passkeys WHERE user_id = '{0}') || ' ' || (SELECT count(*) "
                    "FROM user_identities WHERE user_id = '{0}') FROM users WHERE id = "
                    "'{0}'",
                    o.user));
  };
  auto lines = [&] {
    return Value(fmt::format(
        "SELECT coalesce(string_agg(actor || ' ' || verb || ' ' || detail::text, '|'), '') FROM "
        "audit WHERE org_id IS NULL AND subject = '{}'",
        o.user));
  };

  ASSERT_TRUE(HomeGone(core, ctx, Later(), AskOf(o)));        // not asked as a visitor
  ASSERT_TRUE(HomeGone(core, ctx, now - 1h, VisitorAsk(o)));  // before the account was made
  EXPECT_EQ(removed(), "false 1 1");
  EXPECT_FALSE(Revoked(session));

  ASSERT_TRUE(HomeGone(core, ctx, Later(), VisitorAsk(o)));
  EXPECT_EQ(removed(), "true 0 0");
  EXPECT_TRUE(Revoked(session));
  std::string want = fmt::format(
      "system:home:{} user.remove {{\"gone\": true, \"home_org\": \"{}\", \"home_sub\": "
      "\"sub-{}\"}}",
      o.home, o.home, o.user);
  EXPECT_EQ(lines(), want);
  ASSERT_TRUE(HomeGone(core, ctx, Later(), VisitorAsk(o)));
  EXPECT_EQ(lines(), want);
}

// With memberships the person is removed from those orgs by the home's
// actor; an Owner among them refuses it all.
TEST_F(HomeNoticeApplyTest, HomeGoneWithMemberships) {
  Outside o = SeedVisitor();
  Bind(ParsedOrg(o.org), ParsedPerson(o.user), "admin");
  ASSERT_TRUE(HomeGone(core, ctx, Later(), VisitorAsk(o)));
  EXPECT_EQ(BindingsOf(ParsedOrg(o.org), ParsedPerson(o.user)), "");
  EXPECT_EQ(Value(fmt::format("SELECT removed_at IS NOT NULL FROM users WHERE id = '{}'", o.user)),
            "true");
  EXPECT_EQ(Count(fmt::format("FROM audit WHERE org_id IS NULL AND subject = '{}' AND detail ? "
                              "'gone'",
                              o.user)),
            0);
  EXPECT_EQ(Count(fmt::format("FROM audit WHERE org_id = '{}' AND verb = 'user.remove' AND actor "
                              "= 'system:home:{}'",
                              o.org, o.home)),
            1);

  Outside owner = SeedVisitor();
  Bind(ParsedOrg(owner.org), ParsedPerson(owner.user), "owner");
  Status st = HomeGone(core, ctx, Later(), VisitorAsk(owner));
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrRefused)) << st.error().text();
  EXPECT_EQ(BindingsOf(ParsedOrg(owner.org), ParsedPerson(owner.user)), "owner/direct");
  EXPECT_EQ(Value(fmt::format("SELECT removed_at IS NULL FROM users WHERE id = '{}'", owner.user)),
            "true");
}

// The account here of the person a home names: a visiting account first,
// then an account of a home held here named by its id; else a refusal.
TEST_F(HomeNoticeApplyTest, HomePerson) {
  Outside v = SeedVisitor();
  Result<HomeAsk> got = HomePerson(core, ctx, ParsedOrg(v.home), "sub-" + v.user);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Home, ParsedOrg(v.home));
  EXPECT_EQ(got->UserID, ParsedPerson(v.user));
  EXPECT_EQ(got->HomeSub, "sub-" + v.user);

  Outside h = SeedOutside();
  got = HomePerson(core, ctx, ParsedOrg(h.home), h.user);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->UserID, ParsedPerson(h.user));
  EXPECT_EQ(got->HomeSub, "");

  for (auto [home, subject] : std::vector<std::pair<std::string, std::string>>{
           {h.org, h.user},         // an account of another home
           {v.home, v.user},        // a visitor's id is no subject at its home
           {h.home, "usr_nobody"},  // no such account
       }) {
    Result<HomeAsk> r = HomePerson(core, ctx, ParsedOrg(home), subject);
    ASSERT_FALSE(r) << subject;
    EXPECT_EQ(r.error().text(), fmt::format("refused by policy: not a person of {} here", home));
  }
  // A removed visiting account is no longer the person.
  Sql(fmt::format("UPDATE users SET removed_at = now() WHERE id = '{}'", v.user));
  EXPECT_FALSE(HomePerson(core, ctx, ParsedOrg(v.home), "sub-" + v.user));
}

// Whether an org is held here: absence (an unknown or malformed id) is an
// answer, not an error; homeElsewhere reads the same of an id, and no home
// is not elsewhere.
TEST_F(HomeNoticeApplyTest, OrgHere) {
  OrgID org = SeedOrg();
  for (auto [id, here] : std::vector<std::pair<std::string, bool>>{
           {org.Text(), true}, {"org_notheld1", false}, {"not an id", false}}) {
    // A text not of an org's form names no org held here.
    std::optional<OrgID> o = OrgID::Parse(id);
    Result<bool> r = o ? OrgHere(core, ctx, *o) : Result<bool>(false);
    ASSERT_TRUE(r) << id << ": " << r.error().text();
    EXPECT_EQ(*r, here) << id;
    if (o) {
      Result<bool> e = homeElsewhere(core, ctx, o);
      ASSERT_TRUE(e) << e.error().text();
      EXPECT_EQ(*e, !here) << id;
    }
  }
  Result<bool> none = homeElsewhere(core, ctx, std::nullopt);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(*none);
}

// A change at a home whose lookup fails still sends its notice (the hook
// tells only the orgs the home answered); a dry run sends nothing, nor does
// a change at a home held elsewhere.
TEST_F(HomeNoticeApplyTest, HomeChangedGoesOnWhenTheLookupFails) {
  core.HomeShadowSync = true;
  std::vector<std::string> heard;
  core::ports::testing::FakeHome(core).HomeNotice = [&](const Context&, const OrgID& home,
                                                        const std::optional<KeyID>& kid,
                                                        const std::optional<PersonID>& user) {
    heard.push_back(fmt::format("{} {} {}", home, kid, user));
  };
  const std::string kid = "kaaaaaaaaaaaaaaaaaaaaaaaaaa", user = "usr_AAAAAAAAAAAAAAAAAAAAAAAAAA";
  OrgID home = SeedOrg();
  auto [failing, cancel] = ctx.WithCancel();
  cancel();
  ASSERT_FALSE(homeElsewhere(core, failing, ParsedOrg(home)));
  homeChanged(core, failing, ParsedOrg(home), ParsedKey(kid), ParsedPerson(user), true);
  EXPECT_EQ(heard, std::vector<std::string>{home.Text() + " " + kid + " " + user});
  homeChanged(core, failing, ParsedOrg(home), std::nullopt, std::nullopt, true);
  EXPECT_EQ(heard.back(), home.Text() + "  ");
  ASSERT_EQ(heard.size(), 2u);
  homeChanged(core, store::WithDryRun(ctx), ParsedOrg(home), ParsedKey(kid), ParsedPerson(user),
              true);
  homeChanged(core, ctx, ParsedOrg("org_notheld2"), ParsedKey(kid), ParsedPerson(user), true);
  EXPECT_EQ(heard.size(), 2u);
}

}  // namespace homenotice_apply_test
}  // namespace korvel::core
