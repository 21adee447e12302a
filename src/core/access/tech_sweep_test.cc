#include "core/access/tech_sweep.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/home_status.h"
#include "base/random.h"
#include "base/test_ids.h"
#include "core/core.h"
#include "core/identity/people.h"
#include "core/identity/test_people_fixture.h"
#include "core/ports/home_federation.h"
#include "core/ports/testing/home_federation.h"
#include "core/ports/testing/integrations.h"
#include "core/service/errors.h"
#include "store/db/models_people.h"
#include "store/store.h"

namespace korvel::core {
namespace tech_sweep_test {

using std::chrono::hours;
using std::chrono::minutes;

// One live tech mint as seeded.
struct SeededMint {
  std::string id, fp;
};

class TechSweepTest : public testing::PeopleFixture {
 protected:
  void SetUp() override {
    PeopleFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    home = SeedOrg();
    ports::testing::FakeIntegrations(core).Notify =
        [this](const Context&, std::string_view o, std::string_view kind, std::string_view msg) {
          notices.push_back({std::string(o), std::string(kind), std::string(msg)});
        };
  }

  // A live mint of kid for user in org; home_until marks one decided on a
  // carried home statement.
  SeededMint Mint(std::string_view org, const std::string& kid, std::string_view user,
                  std::optional<Time> home_until = std::nullopt) {
    SeededMint m{.id = NewID("tmt"), .fp = HexEncode(RandomBytes(32))};
    std::string until = home_until ? fmt::format("'{}'", TS(*home_until)) : "NULL";
    Sql(fmt::format(
        "INSERT INTO tech_mints (org_id, user_id, kid, cert_fp, issued_at, not_after, reason, "
        "id, state, home_until) VALUES ('{}', '{}', '{}', '{}', '{}', '{}', 'support', '{}', "
        "'live', {})",
        org, user, kid, m.fp, TS(now - minutes(5)), TS(now + hours(2)), m.id, until));
    return m;
  }
  void Outside(std::string_view org, const std::string& kid, const std::string& user,
               std::string_view of) {
    Sql(fmt::format(
        "INSERT INTO outside_tech_devices (org_id, kid, user_id, home_org) VALUES ('{}', '{}', "
        "'{}', '{}')",
        org, kid, user, of));
  }
  void TechRow(std::string_view org, const std::string& kid, const std::string& user,
               std::string_view status, std::string_view outside_local = "") {
    // A local approval stands in for the person's home org.
    std::string local =
        outside_local.empty() ? "NULL, NULL" : fmt::format("'{}', '{}'", outside_local, home);
    Sql(
        fmt::format("INSERT INTO tech_devices (org_id, kid, user_id, status, name, outside_local, "
                    "outside_home) VALUES ('{}', '{}', '{}', '{}', 'laptop', {})",
                    org, kid, user, status, local));
  }
  // "live", or the state and the blocklist reason of a cut mint.
  std::string Fate(std::string_view org, const SeededMint& m) {
    return Value(fmt::format(
        "SELECT m.state || coalesce(' ' || b.reason, '') FROM tech_mints m LEFT JOIN blocklist "
        "b ON b.org_id = m.org_id AND b.fp = m.cert_fp WHERE m.org_id = '{}' AND m.id = '{}'",
        org, m.id));
  }
  std::string Lines(std::string_view org) {
    return Value(
        fmt::format("SELECT coalesce(string_agg(actor || ' ' || verb || ' ' || subject || ' ' || "
                    "detail::text, E'\\n' ORDER BY id), '') FROM audit WHERE org_id = '{}'",
                    org));
  }
  static std::string HomeLine(std::string_view actor, std::string_view verb, std::string_view kid,
                              std::string_view of, std::string_view user, int certs) {
    return fmt::format(R"({} {} {} {{"user": "{}", "certs": {}, "home_org": "{}"}})", actor, verb,
                       kid, user, certs, of);
  }

  std::string home;
  std::vector<testing::Notice> notices;
};

// The sweep after a home revoke cuts only the home's people on that key,
// and not where the org approves the key itself; an org with nothing live
// still gets its line and a new generation.
TEST_F(TechSweepTest, SweepCutsTheHomesPeopleWhereTheyStandOnTheHome) {
  OrgID other_home = SeedOrg();
  std::string p = SeedUser(ParsedHome(home)).Text(), q = SeedUser(ParsedHome(home)).Text(),
              r = SeedUser(other_home).Text();
  std::string kid = NewKey();
  OrgID v1 = SeedOrg(), v2 = SeedOrg(), v3 = SeedOrg();
  Outside(v1, kid, p, home);
  Outside(v1, kid, q, home);
  Outside(v1, kid, r, other_home);
  Outside(v2, kid, p, home);
  Outside(v3, kid, p, home);
  TechRow(v2, kid, p, "approved");
  SeededMint p1 = Mint(v1, kid, p), q1 = Mint(v1, kid, q), r1 = Mint(v1, kid, r);
  SeededMint p2 = Mint(v2, kid, p);
  int64_t gen2 = Gen(v2), gen3 = Gen(v3);

  ASSERT_TRUE(
      sweepOutsideTech(core, ctx, ParsedOrg(home), ParsedKey(kid), ParsedPerson(p), "user:adm1"));
  EXPECT_EQ(Fate(v1, p1), "revoked tech-revoke-home");
  EXPECT_EQ(Fate(v1, q1), "live");
  EXPECT_EQ(Fate(v1, r1), "live");
  EXPECT_EQ(Lines(v1), HomeLine("user:adm1", "tech.revoke.home", kid, home, p, 1));
  EXPECT_EQ(Fate(v2, p2), "live");
  EXPECT_EQ(Lines(v2), "");
  EXPECT_EQ(Gen(v2), gen2);
  EXPECT_EQ(Lines(v3), HomeLine("user:adm1", "tech.revoke.home", kid, home, p, 0));
  EXPECT_GT(Gen(v3), gen3);

  // With no person named, everyone of that home on the key is cut.
  ASSERT_TRUE(
      sweepOutsideTech(core, ctx, ParsedOrg(home), ParsedKey(kid), std::nullopt, "user:adm1"));
  EXPECT_EQ(Fate(v1, q1), "revoked tech-revoke-home");
  EXPECT_EQ(Fate(v1, r1), "live");
  EXPECT_EQ(Fate(v2, p2), "live");
}

// A failing org rolls back only its own cut; the others go on and the
// joined error names the org.
TEST_F(TechSweepTest, SweepGoesOnPastAFailingOrg) {
  std::string p = SeedUser(ParsedHome(home)).Text(), kid = NewKey();
  OrgID bad = SeedOrg(), good = SeedOrg();
  Outside(bad, kid, p, home);
  Outside(good, kid, p, home);
  SeededMint in_bad = Mint(bad, kid, p), in_good = Mint(good, kid, p);
  // Without its generation row the org's cut can't raise the generation.
  Sql(fmt::format("DELETE FROM generations WHERE org_id = '{}'", bad));

  Status st =
      sweepOutsideTech(core, ctx, ParsedOrg(home), ParsedKey(kid), ParsedPerson(p), "user:adm1");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with(bad.Text() + ": ")) << st.error().text();
  EXPECT_EQ(st.error().text().find(good), std::string::npos) << st.error().text();
  EXPECT_EQ(Fate(bad, in_bad), "live");
  EXPECT_EQ(Lines(bad), "");
  EXPECT_EQ(Fate(good, in_good), "revoked tech-revoke-home");
}

// A leaving org sweeps each of its people's tech devices out of the other
// orgs, as an org deletion calls it.
TEST_F(TechSweepTest, LeavingOrgSweepsEveryTechDevice) {
  std::string p = SeedUser(ParsedHome(home)).Text(), q = SeedUser(ParsedHome(home)).Text();
  std::string k1 = NewKey(), k2 = NewKey();
  TechRow(home, k1, p, "approved");
  TechRow(home, k2, q, "revoked");
  OrgID v = SeedOrg();
  Outside(v, k1, p, home);
  Outside(v, k2, q, home);
  SeededMint m1 = Mint(v, k1, p), m2 = Mint(v, k2, q);

  ASSERT_TRUE(sweepHomeTech(core, ctx, ParsedOrg(home), "operator:local"));
  EXPECT_EQ(Fate(v, m1), "revoked tech-revoke-home");
  EXPECT_EQ(Fate(v, m2), "revoked tech-revoke-home");
  EXPECT_EQ(Lines(v), HomeLine("operator:local", "tech.revoke.home", k1, home, p, 1) + "\n" +
                          HomeLine("operator:local", "tech.revoke.home", k2, home, q, 1));
}

TEST_F(TechSweepTest, CutRevokesAuditsAndNotifiesOnlyWhenSomethingWasLive) {
  struct Case {
    std::string cause;
    int mints;
  };
  const Case cases[] = {{"reask", 2}, {"statement-lapsed", 1}, {"notice", 1}, {"notice", 0}};
  for (const Case& t : cases) {
    SCOPED_TRACE(t.cause + " " + std::to_string(t.mints));
    OrgID v = SeedOrg();
    std::string p = SeedUser(ParsedHome(home)).Text(), kid = NewKey();
    std::vector<SeededMint> live;
    for (int i = 0; i < t.mints; ++i) live.push_back(Mint(v, kid, p));
    SeededMint others = Mint(v, kid, SeedUser(ParsedHome(home)));  // another person on the same key
    notices.clear();
    int64_t gen = Gen(v);

    ASSERT_TRUE(
        cutOutsideTech(core, ctx, v, ParsedOrg(home), ParsedKey(kid), ParsedPerson(p), t.cause));
    for (const SeededMint& m : live) EXPECT_EQ(Fate(v, m), "revoked home-" + t.cause);
    EXPECT_EQ(Fate(v, others), "live");
    EXPECT_GT(Gen(v), gen);
    if (t.mints == 0) {
      EXPECT_EQ(Lines(v), "");
      EXPECT_TRUE(notices.empty());
      continue;
    }
    EXPECT_EQ(Lines(v), HomeLine("system:home-approval", "tech.revoke.home-" + t.cause, kid, home,
                                 p, t.mints));
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].org, v.Text());
    EXPECT_EQ(notices[0].kind, "tech-device-revoked");
    EXPECT_EQ(notices[0].msg,
              fmt::format("the home org {} no longer approves tech device {} of {} (or can't be "
                          "reached, with no local approval here): its {} live tunnel(s) here are "
                          "cut",
                          home, kid, personLabel(core, ctx, NamedPerson(p)), t.mints));
  }
}

// Only pairs whose every live mint stood on a statement that has lapsed
// are cut.
TEST_F(TechSweepTest, LapsedCarriedStatementsAreCut) {
  OrgID v = SeedOrg();
  std::string p = SeedUser(ParsedHome(home)).Text();
  std::string lapsed = NewKey(), mixed = NewKey(), later = NewKey(), at_now = NewKey();
  SeededMint a1 = Mint(v, lapsed, p, now - minutes(3)), a2 = Mint(v, lapsed, p, now - minutes(1));
  SeededMint b1 = Mint(v, mixed, p, now - minutes(3)), b2 = Mint(v, mixed, p);
  SeededMint c1 = Mint(v, later, p, now + minutes(1));
  SeededMint d1 = Mint(v, at_now, p, now);

  ASSERT_TRUE(cutCarriedLapsed(core, ctx, v));
  EXPECT_EQ(Fate(v, a1), "revoked home-statement-lapsed");
  EXPECT_EQ(Fate(v, a2), "revoked home-statement-lapsed");
  EXPECT_EQ(Fate(v, d1), "revoked home-statement-lapsed");
  EXPECT_EQ(Fate(v, b1), "live");
  EXPECT_EQ(Fate(v, b2), "live");
  EXPECT_EQ(Fate(v, c1), "live");
}

// The re-ask with a scripted home behind the HomeApproval hook.
class ReaskTest : public TechSweepTest {
 protected:
  void SetUp() override {
    TechSweepTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    org = SeedOrg();
    Sql(fmt::format(
        "INSERT INTO org_settings (org_id, key, value) VALUES ('{}', 'home_approval_ttl', "
        "'\"10m\"')",
        org));
    core::ports::testing::FakeHome(core).HomeSource = [this](const Context&) { return source; };
    core::ports::testing::FakeHome(core).HomeApproval =
        [this](const Context&, const HomeAsk& ask) -> Result<HomeAnswer> {
      asks.push_back(ask);
      if (!ask.Kid) return Fail(Error::New("unscripted ask"));
      std::vector<Result<HomeAnswer>>& left = script[*ask.Kid];
      if (left.empty()) return Fail(Error::New("unscripted ask"));
      Result<HomeAnswer> a = left.front();
      left.erase(left.begin());
      return a;
    };
  }
  static Result<HomeAnswer> Says(std::string_view status, Time iat) {
    return HomeAnswer{.Status = ParseEnum<HomeStatus>(status).value(), .Iat = iat};
  }
  // The asks made about kid, each as "fresh"/"quick" flags.
  std::vector<std::string> AsksAbout(const std::string& kid) {
    std::vector<std::string> out;
    for (const HomeAsk& a : asks)
      if (ids::TextIs(kid, a.Kid))
        out.push_back(fmt::format("{}{}", a.Fresh ? "fresh" : "stored", a.Quick ? " quick" : ""));
    return out;
  }

  std::string org;
  std::string source = "signed";
  std::map<KeyID, std::vector<Result<HomeAnswer>>> script;
  std::vector<HomeAsk> asks;
};

// Under signed home answers: the answer decides each pair, an old approved
// answer is refreshed without changing the pass, a failing ask or home
// lookup is collected and the pass goes on, and people at home or without a
// home are never asked.
TEST_F(ReaskTest, SignedAnswersDecideEachPair) {
  std::string p = SeedUser(ParsedHome(home)).Text(), at_home = SeedUser(ParsedHome(org)).Text(),
              nowhere = SeedUser(std::nullopt).Text();
  std::string fresh = NewKey(), revoked = NewKey(), half = NewKey(), young = NewKey(),
              failing = NewKey(), k_home = NewKey(), k_none = NewKey(), ghost = NewKey();
  SeededMint m_fresh = Mint(org, fresh, p), m_revoked = Mint(org, revoked, p),
             m_half = Mint(org, half, p), m_young = Mint(org, young, p),
             m_failing = Mint(org, failing, p);
  Mint(org, k_home, at_home);
  Mint(org, k_none, nowhere);
  std::string no_account = NewID("usr");
  Mint(org, ghost, no_account);
  script[ParsedKey(fresh)] = {Says("approved", now)};
  script[ParsedKey(revoked)] = {Says("revoked", now)};
  // Exactly half the TTL old: refreshed; the fresh answer doesn't cut.
  script[ParsedKey(half)] = {Says("approved", now - minutes(5)), Says("revoked", now)};
  script[ParsedKey(young)] = {Says("approved", now - minutes(5) + std::chrono::microseconds(1))};
  script[ParsedKey(failing)] = {Fail(Error::New("home down"))};

  Status st = ReaskOutsideTech(core, ctx, ParsedOrg(org));
  ASSERT_FALSE(st);
  // Pairs go by kid; each failure is one line.
  std::map<std::string, std::string> want{
      {failing, fmt::format("re-asking about {} of {}: home down", failing, p)},
      {ghost, store::kErrNoRows.text()}};
  EXPECT_EQ(st.error().text(), want.begin()->second + "\n" + std::next(want.begin())->second);
  EXPECT_EQ(Fate(org, m_fresh), "live");
  EXPECT_EQ(Fate(org, m_revoked), "revoked home-reask");
  EXPECT_EQ(Fate(org, m_half), "live");
  EXPECT_EQ(Fate(org, m_young), "live");
  EXPECT_EQ(Fate(org, m_failing), "live");
  EXPECT_EQ(AsksAbout(fresh), std::vector<std::string>{"stored"});
  EXPECT_EQ(AsksAbout(half), (std::vector<std::string>{"stored", "fresh"}));
  EXPECT_EQ(AsksAbout(young), std::vector<std::string>{"stored"});
  EXPECT_TRUE(AsksAbout(k_home).empty());
  EXPECT_TRUE(AsksAbout(k_none).empty());
  EXPECT_EQ(Lines(org),
            HomeLine("system:home-approval", "tech.revoke.home-reask", revoked, home, p, 1));
}

// A home that gives no answer is asked quickly for the rest of the pass,
// and without a local approval here its people's tunnels are cut.
TEST_F(ReaskTest, SilentHomeIsAskedQuicklyAndItsTunnelsCut) {
  std::string p = SeedUser(ParsedHome(home)).Text();
  std::string k1 = NewKey(), k2 = NewKey();
  SeededMint m1 = Mint(org, k1, p), m2 = Mint(org, k2, p);
  for (const std::string& k : {k1, k2}) script[ParsedKey(k)] = {Fail(kErrNoHomeAnswer)};

  ASSERT_TRUE(ReaskOutsideTech(core, ctx, ParsedOrg(org)));
  ASSERT_EQ(asks.size(), 2u);
  EXPECT_FALSE(asks[0].Quick);
  EXPECT_TRUE(asks[1].Quick);
  EXPECT_EQ(Fate(org, m1), "revoked home-reask");
  EXPECT_EQ(Fate(org, m2), "revoked home-reask");
}

// With the home's rows deciding here, only a person whose home is on
// another controller is asked.
TEST_F(ReaskTest, RowsSourceAsksOnlyHomesElsewhere) {
  source = "db";
  std::string here = SeedUser(ParsedHome(home)).Text();
  std::string far = NewID("usr");
  Sql(fmt::format(
      "INSERT INTO users (id, display_name, home_org, home_sub, ident) VALUES ('{}', 'Far "
      "Person', 'org_elsewhere{}', 'sub-{}', '{}@far.example')",
      far, Serial(), far, far));
  std::string k_here = NewKey(), k_far = NewKey();
  SeededMint m_here = Mint(org, k_here, here), m_far = Mint(org, k_far, far);
  script[ParsedKey(k_far)] = {Says("revoked", now)};

  ASSERT_TRUE(ReaskOutsideTech(core, ctx, ParsedOrg(org)));
  EXPECT_TRUE(AsksAbout(k_here).empty());
  EXPECT_EQ(AsksAbout(k_far), std::vector<std::string>{"stored"});
  EXPECT_EQ(Fate(org, m_here), "live");
  EXPECT_EQ(Fate(org, m_far), "revoked home-reask");
}

// Under carried statements the lapsed ones are cut first; this org's own
// approval holds without asking, a local approval doesn't.
TEST_F(ReaskTest, CarriedCutsLapsedFirstAndSkipsOwnApprovals) {
  source = "carried";
  std::string p = SeedUser(ParsedHome(home)).Text();
  std::string lapsed = NewKey(), own = NewKey(), local = NewKey(), mixed = NewKey();
  SeededMint m_lapsed = Mint(org, lapsed, p, now - minutes(1));
  SeededMint m_own = Mint(org, own, p);
  SeededMint m_local = Mint(org, local, p);
  // One mint on a lapsed statement and one on this org's own approval.
  SeededMint m_mixed1 = Mint(org, mixed, p, now - minutes(1)), m_mixed2 = Mint(org, mixed, p);
  TechRow(org, own, p, "approved");
  TechRow(org, mixed, p, "approved");
  TechRow(org, local, p, "approved", "home-unreachable");
  script[ParsedKey(local)] = {Says("revoked", now)};

  ASSERT_TRUE(ReaskOutsideTech(core, ctx, ParsedOrg(org)));
  EXPECT_EQ(Fate(org, m_lapsed), "revoked home-statement-lapsed");
  EXPECT_EQ(Fate(org, m_own), "live");
  EXPECT_EQ(Fate(org, m_mixed1), "live");
  EXPECT_EQ(Fate(org, m_mixed2), "live");
  EXPECT_EQ(Fate(org, m_local), "revoked home-reask");
  EXPECT_TRUE(AsksAbout(lapsed).empty());
  EXPECT_TRUE(AsksAbout(own).empty());
  EXPECT_TRUE(AsksAbout(mixed).empty());
  EXPECT_EQ(AsksAbout(local), std::vector<std::string>{"stored"});
}

// A failing lapsed-statement pass ends the re-ask before any home is asked.
TEST_F(ReaskTest, CarriedPassFailureStopsBeforeAnyAsk) {
  source = "carried";
  std::string p = SeedUser(ParsedHome(home)).Text(), kid = NewKey(), ghost_kid = NewKey();
  SeededMint m = Mint(org, kid, p);
  Mint(org, ghost_kid, NewID("usr"), now - minutes(1));  // a person with no account here
  script[ParsedKey(kid)] = {Says("revoked", now)};

  Status st = ReaskOutsideTech(core, ctx, ParsedOrg(org));
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), store::kErrNoRows)) << st.error().text();
  EXPECT_TRUE(asks.empty());
  EXPECT_EQ(Fate(org, m), "live");
}

}  // namespace tech_sweep_test
}  // namespace korvel::core
