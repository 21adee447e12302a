// The home-approval audit over rows of the suite's database: outside people
// through every target source, the home's words against its answers (from a
// hook that answers per key), the binds of the signed policy, the recording
// in the instance row and its audit lines.
#include "core/home/homeaudit.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "base/home_status.h"
#include "base/json.h"
#include "base/test_ids.h"
#include "core/identity/test_home_fixture.h"
#include "core/ports/home_federation.h"
#include "core/ports/testing/integrations.h"
#include "store/store.h"

namespace korvel::core {
namespace {

using testing::Err;

// Never empty, because an empty build is refused and '' is also how the instance row says that no
// clean run is recorded.
constexpr std::string_view kAuditBuild = "9.9.9-audit";

// Replaces the audit's two questions to homes and its telemetry with hooks that record what they
// receive. A test seeds rows, fills answers by key, runs the audit, then compares the report with
// those records and with the database.
class HomeAuditTest : public testing::HomeFixture {
 protected:
  void SetUp() override {
    HomeFixture::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so without this
    // check the SQL below would still run on a half-built fixture.
    if (IsSkipped() || HasFatalFailure()) return;
    // The audit reads the whole instance: each test starts with no outside people.
    Sql("TRUNCATE role_bindings, person_orgs, home_approvals_issued, outside_tech_devices, "
        "home_approvals, admin_devices, tech_devices, tech_device_blocks, retired_keys CASCADE");
    // Resets a row left by an earlier test as well as making a missing one; a build recorded
    // earlier would otherwise pass for this test's result.
    Sql("INSERT INTO instance (controller_id) VALUES ('ctl_test1') ON CONFLICT (singleton) DO "
        "UPDATE SET home_audit_clean = ''");
    // The audit table isn't in the truncate list, so lines are told apart by id from here on.
    Mark();
    auto& home = ports::testing::FakeHome(core);
    // A key with no entry in answers gets an error, not an empty answer, so a test makes a home
    // silent about a key simply by leaving it out.
    home.HomeApproval = [this](const Context&, const HomeAsk& ask) -> Result<HomeAnswer> {
      EXPECT_TRUE(ask.Fresh) << "the audit asks afresh";
      asks.push_back(ask.Kid);
      auto it = ask.Kid ? answers.find(*ask.Kid) : answers.end();
      if (it == answers.end()) return Fail(fmt::format("no answer for {}", ask.Kid));
      return it->second;
    };
    // Keeps each home it is asked about in call order, which lets tests prove that a home was not
    // checked at all.
    home.HomeAskable = [this](const Context&, std::string_view h) -> Status {
      askable.push_back(std::string(h));
      if (unaskable) return Fail("dial tcp: no such host");
      return Ok();
    };
    // Flattens an event to its name, a space and the properties as JSON; the std::map keeps the
    // keys sorted, so the text is stable enough to compare.
    ports::testing::FakeIntegrations(core).Report =
        [this](std::string_view event, const std::map<std::string, std::string>& props) {
          events.push_back(std::string(event) + " " + json::Marshal(props));
        };
  }
  // Records that home answered the org aud about this key. The home goes in org_id and the asking
  // org in aud; swapping them would describe the opposite question.
  void Issued(std::string_view home, const std::string& kid, const std::string& user,
              std::string_view aud, std::string_view kind) {
    Sql(fmt::format(
        "INSERT INTO home_approvals_issued (org_id, kid, user_id, aud, kind) VALUES ('{}', '{}', "
        "'{}', '{}', '{}')",
        home, kid, user, aud, kind));
  }
  void Tech(std::string_view org, const std::string& kid, const std::string& user,
            std::string_view status) {
    Sql(fmt::format(
        "INSERT INTO tech_devices (org_id, kid, user_id, status, name) VALUES ('{}', '{}', '{}', "
        "'{}', 'pc')",
        org, kid, user, status));
  }
  // Leaves Policy unset; a test that needs a signed policy adds it to the returned value. The word
  // must be a valid HomeStatus, as value() is taken unchecked.
  HomeAnswer Answer(std::string_view status) {
    return {.Status = ParseEnum<HomeStatus>(status).value()};
  }
  // The instance lines of verb since the mark, as "actor subject detail".
  std::string InstanceLines(std::string_view verb) {
    // The coalesce turns "no lines" into '', since string_agg over no rows is NULL. Rows with a
    // null org_id are the instance's own lines.
    return Value(fmt::format(
        "SELECT coalesce(string_agg(actor || ' ' || subject || ' ' || detail::text, E'\\n' ORDER "
        "BY id), '') FROM audit WHERE org_id IS NULL AND verb = '{}' AND id > {}",
        verb, mark));
  }
  void Mark() { mark = std::stoll(Value("SELECT coalesce(max(id), 0) FROM audit")); }
  int64_t mark = 0;

  // Holds a Result per key, so a test can store a particular failure as well as an answer.
  std::map<KeyID, Result<HomeAnswer>> answers;
  std::vector<std::optional<KeyID>> asks;
  std::vector<std::string> askable, events;
  bool unaskable = false;
};

// With nobody to compare, the run still counts as clean and records its build.
TEST_F(HomeAuditTest, AnInstanceWithoutOutsidePeopleRecordsItsBuild) {
  Result<HomeAuditReport> r = HomeAudit(core, ctx, kAuditBuild);
  ASSERT_TRUE(r) << r.error().text();
  // Comparing the whole text also pins the field order. The empty unaskable list is absent here,
  // while the other empty lists appear as [].
  EXPECT_EQ(json::Marshal(*r),
            R"({"build":"9.9.9-audit","clean":true,"recorded":true,"pairs":0,"agree":0,)"
            R"("differences":[],"not_asked":[],"signed_only":[],"binds":[],"sources":{}})");
  EXPECT_EQ(Value("SELECT home_audit_clean FROM instance"), kAuditBuild);
  // The detail carries counts where the report has lists. Postgres jsonb orders keys by length and
  // then by bytes, hence "pairs" before "recorded" and "not_asked" before "differences".
  EXPECT_EQ(InstanceLines("home-approval.audit"),
            "operator:local 9.9.9-audit {\"agree\": 0, \"build\": \"9.9.9-audit\", \"clean\": "
            "true, \"pairs\": 0, \"recorded\": true, \"not_asked\": 0, \"unaskable\": 0, "
            "\"differences\": 0, \"signed_only\": 0}");
  ASSERT_EQ(events.size(), 1u);
  // The properties are strings, so clean is "true" in quotes and the summary is JSON escaped
  // inside JSON. Checking a prefix leaves the rest of the summary open.
  EXPECT_TRUE(events[0].starts_with(
      R"(korvel.report.control.home-audit {"build":"9.9.9-audit","clean":"true","recorded":"true",)"
      R"("summary":"{\"agree\":0,\"build\":\"9.9.9-audit\",\"clean\":true,)"))
      << events[0];
}

// Seven keys of one person give 7 pairs: k1, k2, t1 and t3 agree, k3 and t2 differ, and k4 is not
// asked.
TEST_F(HomeAuditTest, ComparesEachPairAndBindsTheSignedPolicy) {
  OrgID home = SeedOrg(), org = SeedOrg();
  std::string u = SeedUser(home).Text();
  Bind(org, ParsedPerson(u), "admin");
  std::string k1 = NewKey(), k2 = NewKey(), k3 = NewKey(), k4 = NewKey();
  std::string t1 = NewKey(), t2 = NewKey(), t3 = NewKey();
  // Admin keys: agreeing, pending against none, revoked against approved,
  // and one the home's signer never answered this org about.
  AdminDevice(home, ParsedKey(k1), ParsedPerson(u), "approved");
  // A pending key counts as "none" in the home's rows, so the signed "none" given for k2 below
  // agrees with it.
  AdminDevice(home, ParsedKey(k2), ParsedPerson(u), "pending");
  AdminDevice(home, ParsedKey(k3), ParsedPerson(u), "revoked");
  // This row lies in the asking org, not in the home, and k4 gets no Issued row below; that is
  // what puts it in not_asked with the db word "none".
  AdminDevice(org, ParsedKey(k4), ParsedPerson(u), "pending");
  // Tech keys: blocked against revoked, unanswered, retired against revoked.
  Tech(home, t1, u, "approved");
  // The block outweighs the approved row above: t1 has to read as revoked to agree with its signed
  // answer.
  Sql(fmt::format(
      "INSERT INTO tech_device_blocks (org_id, kid, blocked_by) VALUES ('{}', '{}', 'x')", home,
      t1));
  // Brings t2 in by a second source; it is the 1 under "outside-tech" in the expected sources.
  Sql(
      fmt::format("INSERT INTO outside_tech_devices (org_id, kid, user_id, home_org) VALUES ('{}', "
                  "'{}', '{}', '{}')",
                  org, t2, u, home));
  Tech(home, t2, u, "approved");
  Tech(home, t3, u, "approved");
  // Retirement outweighs t3's approved row in the same way as the block does for t1.
  Sql(fmt::format(
      "INSERT INTO retired_keys (org_id, kid, device_id, retired_by) VALUES ('{}', '{}', 'd', 'x')",
      home, t3));
  // These six rows are the "answered" count of 6, and they let the audit put its question about
  // each of the keys.
  for (const std::string& k : {k1, k2, k3}) Issued(home, k, u, org, "admin");
  for (const std::string& k : {t1, t2, t3}) Issued(home, k, u, org, "tech");
  // Settings are stored as JSON, so the inner quotes belong to the value. write_window_browser is
  // left unset and shows up as "same" in the bind.
  Setting(home, "session_length", R"("8h")");
  Setting(home, "write_window", R"("1h")");

  HomeAnswer a1 = Answer("approved");
  // Two values longer than the home's settings and one that can't be parsed, to separate "looser"
  // from merely "differs". No other answer in this test carries a policy.
  a1.Policy = protocol::HomeApprovalPolicy{
      .session_length = "16h", .write_window = "12h", .write_window_browser = "bogus"};
  answers.emplace(ParsedKey(k1), a1);
  answers.emplace(ParsedKey(k2), Answer("none"));
  answers.emplace(ParsedKey(k3), Answer("approved"));
  answers.emplace(ParsedKey(t1), Answer("revoked"));
  answers.emplace(ParsedKey(t2), Fail("read tcp: unexpected EOF"));
  answers.emplace(ParsedKey(t3), Answer("revoked"));

  Result<HomeAuditReport> r = HomeAudit(core, ctx, kAuditBuild);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->clean);
  EXPECT_FALSE(r->recorded);
  EXPECT_EQ(r->pairs, 7);
  EXPECT_EQ(r->agree, 4);
  // k4 is missing because a pair in not_asked is never put to the home. The exact comparison also
  // fixes the order, admin keys before tech keys.
  EXPECT_EQ(asks, (std::vector<std::optional<KeyID>>{ParsedKey(k1), ParsedKey(k2), ParsedKey(k3),
                                                     ParsedKey(t1), ParsedKey(t2), ParsedKey(t3)}));
  // Sources are not a split of the pairs: they add up to 8 for 7 pairs, as t2 is found both as
  // answered and as outside-tech.
  EXPECT_EQ(r->sources,
            (std::map<std::string, int64_t>{{"answered", 6}, {"outside-tech", 1}, {"role", 1}}));
  // Encodes an expected pair with the report's own codec, so a mismatch in any field, the reason's
  // wording included, fails the comparison.
  auto pairOf = [&](const std::string& kid, std::string_view kind, std::string_view db,
                    std::string_view signed_word, std::string_view reason) {
    return json::Marshal(HomeAuditPair{.org = org.Text(),
                                       .home = home.Text(),
                                       .user = u,
                                       .kid = kid,
                                       .kind = std::string(kind),
                                       .db = std::string(db),
                                       .signed_ = std::string(signed_word),
                                       .reason = std::string(reason)});
  };
  // A failed question counts as the signed word "none" with the error as its reason, so t2 differs
  // from its approved row rather than dropping out.
  EXPECT_EQ(
      json::Marshal(r->differences),
      "[" +
          pairOf(k3, "admin", "revoked", "approved",
                 "the standing differs: the home's rows say revoked, its signed answer says "
                 "approved") +
          "," +
          pairOf(t2, "tech", "approved", "none", "no verified answer: read tcp: unexpected EOF") +
          "]");
  // The signed word stays empty here, unlike the "none" of a failed question, and the pair adds to
  // neither agree nor differences.
  EXPECT_EQ(json::Marshal(r->not_asked),
            "[" +
                pairOf(k4, "admin", "none", "",
                       "not asked yet: the home's signer has no record of answering this org about "
                       "the device, so it answers only the device's own request (its first one "
                       "under signed)") +
                "]");
  EXPECT_TRUE(r->signed_only.empty());
  EXPECT_TRUE(r->unaskable.empty());
  EXPECT_TRUE(askable.empty()) << "a home that answered is never checked";
  // One bind covers the org and home together, however many keys were answered; the answers
  // without a policy don't displace the one from k1.
  ASSERT_EQ(r->binds.size(), 1u);
  // 8h against 16h and 1h against 12h are both different and looser. The unreadable value is
  // listed under differs but not under looser, and window_device_resume matches, so it is in
  // neither.
  EXPECT_EQ(
      json::Marshal(r->binds[0]),
      json::Marshal(HomeAuditBind{
          .org = org.Text(),
          .home = home.Text(),
          .settings = {{"session_length", "16h"},
                       {"window_device_resume", "ride"},
                       {"write_window", "12h"},
                       {"write_window_browser", "unreadable"}},
          .differs = {"session_length: rows 8h, signed 16h", "write_window: rows 1h, signed 12h",
                      "write_window_browser: rows same, signed unreadable"},
          .looser = {"session_length: rows 8h, signed 16h", "write_window: rows 1h, signed 12h"},
          .policy = "signed"}));
  EXPECT_EQ(Value("SELECT home_audit_clean FROM instance"), "");
  // A run that isn't clean still leaves its audit line, with recorded false, while the instance
  // row keeps ''.
  EXPECT_EQ(InstanceLines("home-approval.audit"),
            "operator:local 9.9.9-audit {\"agree\": 4, \"build\": \"9.9.9-audit\", \"clean\": "
            "false, \"pairs\": 7, \"recorded\": false, \"not_asked\": 1, \"unaskable\": 0, "
            "\"differences\": 2, \"signed_only\": 0}");
}

// The answer agrees but brings no policy, so the bind falls back to "tightest". It differs from
// the home's settings without being looser, and that doesn't stop a clean, recorded run.
TEST_F(HomeAuditTest, WithoutASignedPolicyTheBindIsTightestAndNeverLooser) {
  OrgID home = SeedOrg(), org = SeedOrg();
  std::string u = SeedUser(home).Text();
  Bind(org, ParsedPerson(u), "admin");
  std::string k = NewKey();
  AdminDevice(home, ParsedKey(k), ParsedPerson(u), "approved");
  Issued(home, k, u, org, "admin");
  answers.emplace(ParsedKey(k), Answer("approved"));
  Result<HomeAuditReport> r = HomeAudit(core, ctx, kAuditBuild);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->binds.size(), 1u);
  EXPECT_EQ(r->binds[0].policy, "tightest");
  EXPECT_EQ(r->binds[0].settings.at("session_length"), "4h");
  EXPECT_FALSE(r->binds[0].differs.empty());
  EXPECT_TRUE(r->binds[0].looser.empty());
  EXPECT_TRUE(r->clean);
  EXPECT_TRUE(r->recorded);
}

// Both homes are orgs not held here, so there are no home rows to compare with and the pairs land
// in signed_only.
TEST_F(HomeAuditTest, VisitorsAreSignedOnlyAndSilentHomesUnaskable) {
  OrgID org = SeedOrg();
  // Makes an account whose home_org names an org that is never seeded, and binds it as admin in
  // org so that the audit finds the person.
  auto visitor = [&](std::string home) {
    std::string id = NewID("usr");
    Sql(fmt::format(
        "INSERT INTO users (id, display_name, ident, home_org, home_sub) VALUES ('{0}', "
        "'V', '{0}@example.com', '{1}', 'sub-{0}')",
        id, home));
    Bind(org, ParsedPerson(id), "admin");
    return id;
  };
  std::string v = visitor("org_elsewhere1"), w = visitor("org_elsewhere2");
  std::string ka = NewKey(), kb = NewKey(), kw = NewKey();
  AdminDevice(org, ParsedKey(ka), ParsedPerson(v), "approved");
  // This saved approval is the sole row naming kb, and it is enough to bring the key in. Its
  // stored "approved" doesn't stand in for an answer: the fresh question fails and the signed word
  // is "none".
  Sql(fmt::format(
      "INSERT INTO home_approvals (org_id, home_org, kid, user_id, kind, status, envelope, trust, "
      "rev, epoch, iat, not_after, asked_at) VALUES ('{}', 'org_elsewhere1', '{}', '{}', 'tech', "
      "'approved', '\\x01', '\\x01', 1, 1, now(), now(), now())",
      org, kb, v));
  AdminDevice(org, ParsedKey(kw), ParsedPerson(w), "approved");
  // One answer for three keys: the first home answers for ka but not for kb, and the second
  // answers nothing.
  answers.emplace(ParsedKey(ka), Answer("approved"));
  unaskable = true;

  Result<HomeAuditReport> r = HomeAudit(core, ctx, kAuditBuild);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->pairs, 0) << "only pairs of homes held here count";
  ASSERT_EQ(r->signed_only.size(), 3u);
  EXPECT_EQ(r->signed_only[0].kid, ka);
  EXPECT_EQ(r->signed_only[0].db, "signed only");
  EXPECT_EQ(r->signed_only[0].signed_, "approved");
  EXPECT_EQ(r->signed_only[0].reason, "");
  EXPECT_EQ(r->signed_only[1].kid, kb);
  EXPECT_EQ(r->signed_only[1].kind, "tech");
  EXPECT_EQ(r->signed_only[1].signed_, "none");
  EXPECT_EQ(r->signed_only[1].reason, "no verified answer: no answer for " + kb);
  EXPECT_EQ(r->signed_only[2].kid, kw);
  EXPECT_TRUE(r->binds.empty());
  // The first home isn't checked although kb failed, since its answer for ka shows it can be
  // reached. The second is checked once.
  EXPECT_EQ(askable, std::vector<std::string>{"org_elsewhere2"});
  EXPECT_EQ(r->unaskable, std::vector<std::string>{"org_elsewhere2: dial tcp: no such host"});
  // No pair was compared and no bind was made, so what keeps this run from being clean comes from
  // the visitors' homes.
  EXPECT_FALSE(r->clean);
}

// First a dry run that would succeed, then three failures, each tried dry and then for real.
TEST_F(HomeAuditTest, DryRunsAndFailuresWriteWhatTheySay) {
  // A dry run answers the full report and writes nothing.
  Result<HomeAuditReport> r = HomeAudit(core, store::WithDryRun(ctx), kAuditBuild);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->clean);
  EXPECT_FALSE(r->recorded);
  EXPECT_EQ(Value("SELECT home_audit_clean FROM instance"), "");
  EXPECT_EQ(InstanceLines("home-approval.audit"), "");

  // The order matters: "no federation" replaces core.Home and nothing in the loop puts it back, so
  // it has to come last.
  struct {
    std::string_view name, build, err;
  } cases[] = {
      {"no build", "",
       "refused by policy: this control doesn't know its build: the audit records the build it "
       "ran clean on"},
      {"no instance row", kAuditBuild, "no instance row"},
      {"no federation", kAuditBuild,
       "refused by policy: the signed home approval isn't available here (no federation): "
       "nothing can be audited"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "no instance row") Sql("DELETE FROM instance");
    if (c.name == "no federation") core.Home = ports::NoHomeFederation();
    events.clear();
    // The dry run goes first, while no refused line exists yet. The build and federation refusals
    // come before any recording and show here too; the missing row shows only when the run tries
    // to record.
    EXPECT_EQ(Err(HomeAuditAs(core, store::WithDryRun(ctx), c.build, "operator:local")),
              c.name == "no instance row" ? "ok" : c.err)
        << "a dry run records nothing, so a missing row doesn't show";
    EXPECT_EQ(InstanceLines("home-approval.audit.refused"), "");
    EXPECT_EQ(Err(HomeAuditAs(core, ctx, c.build, "operator:local")), c.err);
    // The build is the line's subject, so with an empty build two spaces stand between the actor
    // and the detail.
    EXPECT_EQ(InstanceLines("home-approval.audit.refused"),
              fmt::format("operator:local {} {{\"build\": {}, \"error\": {}}}", c.build,
                          json::Marshal(std::string(c.build)), json::Marshal(std::string(c.err))));
    // Moves past this case's refused line, or the next case's check that its dry run wrote nothing
    // would find it.
    Mark();
    // Puts back the row that "no instance row" deleted and does nothing in the other cases; the
    // query below and the next case need it.
    Sql("INSERT INTO instance (controller_id) VALUES ('ctl_test1') ON CONFLICT DO NOTHING");
    EXPECT_EQ(Value("SELECT home_audit_clean FROM instance"), "");
  }
}

}  // namespace
}  // namespace korvel::core
