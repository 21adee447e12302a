/*
 * Runs submit, list, show and withdraw of bug reports against an org seeded in a test database.
 * The fixture holds the clock: core reads the time from its `now` field, so a test reaches another
 * day by changing that field. Each test sends sealed reports through the fixture's Submit, then
 * checks the answer, often by its full error text, and what was left behind: report rows, audit
 * lines and the day's accepted count. The caps work together, so a test that aims at one has to
 * pick its users, orgs and day so that no other cap refuses first.
 */
#include "core/bugs/intake.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/random.h"
#include "base/test_ids.h"
#include "bugreport/errors.h"
#include "bugreport/report.h"
#include "core/org/test_org_fixture.h"
#include "core/service/errors.h"
#include "store/db/bugs.h"
#include "store/store.h"

namespace korvel::core {
namespace {

using testing::Err;

// A sealed report as the client sends it; an error code makes its
// fingerprint distinctive.
std::string report(std::string_view title, std::string_view error_code = "") {
  bugreport::Draft d;
  d.title = std::string(title);
  d.what_happened = "The tunnel dropped.";
  d.error_code = std::string(error_code);
  auto r = bugreport::Build({d, {}, "", std::nullopt, Time{}, {}, {}});
  EXPECT_TRUE(r) << r.error().text();
  return *r->Sealed();
}

// The reporting computer's key.
constexpr std::string_view kDevice = "kdeviceaaaaaaaaaaaaaaaaaaaa";

class BugIntake : public testing::OrgFixture {
 protected:
  void SetUp() override {
    OrgFixture::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function but not from this one,
    // so without this check the lines below would run on a fixture that isn't ready.
    if (IsSkipped() || HasFatalFailure()) return;
    // A day of its own per test, far from every other test's counts.
    now = Time{} + std::chrono::days(20000 + 3 * Serial()) + std::chrono::hours(12);
    // The lambda reads the field at each call, so a later change to `now` moves the clock without
    // setting it again.
    core.Now = [this] { return now; };
    // The caps stay at their defaults here, which the tests below show to be 5 a day for a person,
    // 25 for an org and 200 for the instance.
    core.Bugs = {.SubmitEnabled = true};
  }
  // Adds a user row and returns its new id. The ident is that id plus "@x", so users with the same
  // display name don't share one.
  std::string User(std::string_view name = "") {
    std::string id = NewID("usr");
    Sql(fmt::format("INSERT INTO users (id, display_name, ident) VALUES ('{0}', '{1}', '{0}@x')",
                    id, name.empty() ? "Person " + id : std::string(name)));
    return id;
  }
  // Every report goes out under the one device key, so senders differ by user and org alone.
  Result<BugSubmitAnswer> Submit(std::string_view org, const std::string& user,
                                 const std::string& body, const Context& c = Context{}) {
    return SubmitBug(core, c, ParsedOrg(org), ParsedPerson(user), ParsedKey(kDevice), body,
                     "user:" + user);
  }
  // The accepted count of the day `now` falls on, as text. The inner select yields null when the
  // day has no row, which coalesce turns into "none", so a test can tell a missing row from a
  // count of 0.
  std::string Day() {
    return Value(
        fmt::format("SELECT coalesce((SELECT accepted::text FROM bug_intake_days WHERE "
                    "day = '{}'::timestamptz::date), 'none')",
                    FormatRFC3339(now)));
  }
  // Counts rows whatever their status, so a withdrawn report still counts.
  int64_t Reports(std::string_view org) {
    return Count(fmt::format("FROM bug_reports WHERE org_id = '{}'", org));
  }

  Time now;
  const std::vector<Role> viewer{Role::kViewer}, admin{Role::kAdmin};
};

TEST_F(BugIntake, OffProbeAndRefusedReports) {
  OrgID org = SeedOrg();
  std::string u = User();
  Context dry = store::WithDryRun(Context{});
  core.Bugs.SubmitEnabled = false;
  // The empty body would be refused too, so this also shows that the switch is looked at before
  // the report.
  auto off = Submit(org.Text(), u, "", dry);
  ASSERT_FALSE(off);
  EXPECT_TRUE(Is(off.error(), kErrBugsOff));
  EXPECT_EQ(AdminCode(off.error()), "not_enabled");

  core.Bugs.SubmitEnabled = true;
  // With submits on, a dry run with the body "null" is answered as a probe; the zero counts
  // further down show that it stored nothing.
  auto probe = Submit(org.Text(), u, "null", dry);
  ASSERT_TRUE(probe) << Err(probe);
  EXPECT_TRUE(probe->probe);
  EXPECT_EQ(Err(Submit(org, u, "")), "refused by policy: missing --report");

  std::string ok = report("It broke");
  std::string secret = ok;
  // The token goes in after sealing, so the body reaches SubmitBug with a secret still in it. The
  // 8 is the length of "It broke".
  secret.replace(secret.find("It broke"), 8, "It broke Bearer abcdefghij");
  auto hit = Submit(org.Text(), u, secret);
  ASSERT_FALSE(hit);
  EXPECT_TRUE(Is(hit.error(), kErrRefused));
  EXPECT_TRUE(Is(hit.error(), bugreport::kErrReportSecret));
  EXPECT_EQ(hit.error().text(),
            "refused by policy: bugreport: the report still carries a secret: bearer (collect the "
            "report again: it removes them)");
  // Two sealed reports back to back are two JSON values. This is refused under the same general
  // error as the secret, but without the secret's own error, so a caller can tell the two apart.
  auto bad = Submit(org.Text(), u, ok + ok);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), kErrRefused));
  EXPECT_FALSE(Is(bad.error(), bugreport::kErrReportSecret));
  EXPECT_EQ(bad.error().text(),
            "refused by policy: bugreport: not a korvel.bugreport.v1 report: more than one value");
  // The refusals and the probe so far must leave no trace: no report, no audit line, and not even
  // a day row with a count of 0.
  EXPECT_EQ(Reports(org), 0);
  EXPECT_EQ(AuditLines(org), 0);
  EXPECT_EQ(Day(), "none");

  auto one = Submit(org.Text(), u, ok);
  ASSERT_TRUE(one) << Err(one);
  EXPECT_EQ(one->submitted.status, "queued");
  EXPECT_EQ(one->submitted.id.substr(0, 4), "bug_");
  // The audit line records the size of the sealed body as sent, hence ok.size(), and the outcome
  // of the checks, but not the report's text.
  EXPECT_EQ(LastAudit(org, "verb || ' ' || subject || ' ' || actor || ' ' || detail::text"),
            fmt::format("bug submit {} user:{} {{\"bytes\": {}, \"prefilter\": [], "
                        "\"dup_of_local\": \"\", \"needs_person\": false, \"hidden_removed\": 0}}",
                        one->submitted.id, u, ok.size()));
  EXPECT_EQ(Day(), "1");
}

TEST_F(BugIntake, CapsAtTheirEdges) {
  struct Case {
    BugsConfig cfg;
    int users;  // senders, each sending until refused
    // Reports accepted from all the senders together, not from each.
    int passed;
    std::string refusal;
  };
  // The first row shows the default of 5 for a person, the second a set value. In the third, -1
  // lifts the personal cap: the first user sends 25, then that user and the five others are
  // refused by the org's default. In the last, the org's 3 is reached before the person's 9.
  const std::vector<Case> cases = {
      {{.SubmitEnabled = true},
       1,
       5,
       "refused by policy: you've sent 5 bug reports in the last 24 hours, the most this "
       "instance takes from one person: send it later"},
      {{.SubmitEnabled = true, .PerUserPerDay = 7},
       1,
       7,
       "refused by policy: you've sent 7 bug reports in the last 24 hours, the most this "
       "instance takes from one person: send it later"},
      {{.SubmitEnabled = true, .PerUserPerDay = -1},
       6,
       25,
       "refused by policy: this org has sent 25 bug reports in the last 24 hours, the most it "
       "may: send it later"},
      {{.SubmitEnabled = true, .PerUserPerDay = 9, .PerOrgPerDay = 3},
       1,
       3,
       "refused by policy: this org has sent 3 bug reports in the last 24 hours, the most it "
       "may: send it later"},
  };
  for (const Case& c : cases) {
    // A new day and a new org for each case, so that counts from the case before can't use up this
    // one's caps.
    now += std::chrono::days(1);
    core.Bugs = c.cfg;
    OrgID org = SeedOrg();
    int passed = 0;
    std::string last;
    for (int i = 0; i < c.users; ++i) {
      std::string u = User();
      // Nothing but a refusal ends this loop, so every case needs some cap that is reached.
      for (;;) {
        auto r = Submit(org.Text(), u, report("It broke"));
        if (!r) {
          last = r.error().text();
          break;
        }
        ++passed;
      }
    }
    EXPECT_EQ(passed, c.passed) << c.refusal;
    EXPECT_EQ(last, c.refusal);
    EXPECT_EQ(Reports(org), c.passed);
    EXPECT_EQ(Day(), std::to_string(c.passed)) << "a refusal counts nothing";
  }
}

TEST_F(BugIntake, TheInstanceDayCapHoldsForEveryOrgUntilMidnightUTC) {
  // Starts the day at 199, one below the instance's cap, so a single accepted report fills it.
  Sql(
      fmt::format("INSERT INTO bug_intake_days (day, accepted) VALUES ('{}'::timestamptz::date, "
                  "199)",
                  FormatRFC3339(now)));
  OrgID a = SeedOrg(), b = SeedOrg();
  ASSERT_TRUE(Submit(a, User(), report("It broke")));
  const std::string full =
      "refused by policy: Korvel has taken all the bug reports it takes today: send it tomorrow";
  // Each submit comes from a new user, which keeps the personal cap out of play. Org b hasn't sent
  // anything yet and is refused all the same.
  EXPECT_EQ(Err(Submit(a, User(), report("It broke"))), full);
  EXPECT_EQ(Err(Submit(b, User(), report("It broke"))), full);
  EXPECT_EQ(Day(), "200");
  EXPECT_EQ(Reports(b), 0);
  // From noon, ceil gives the next midnight, and one microsecond less is the last moment of the
  // full day. The microsecond added below lands on midnight itself, where a new day's count starts
  // at 1.
  now = std::chrono::ceil<std::chrono::days>(now) - std::chrono::microseconds(1);
  EXPECT_EQ(Err(Submit(b, User(), report("It broke"))), full);
  now += std::chrono::microseconds(1);
  EXPECT_EQ(Err(Submit(b, User(), report("It broke"))), "ok");
  EXPECT_EQ(Day(), "1");
}

TEST_F(BugIntake, TwoSubmitsRaceForTheOrgsLastSlot) {
  core.Bugs.PerOrgPerDay = 3;
  for (int round = 0; round < 4; ++round) {
    now += std::chrono::days(1);
    OrgID org = SeedOrg();
    // Two of the three slots are taken before the race, so the threads compete for one.
    ASSERT_TRUE(Submit(org, User(), report("It broke")));
    ASSERT_TRUE(Submit(org, User(), report("It broke")));
    std::string body = report("It broke");
    std::atomic<int> passed{0};
    std::vector<std::thread> ts;
    // The init-capture runs User() on this thread, so each sender's row exists before its thread
    // starts.
    for (int i = 0; i < 2; ++i)
      ts.emplace_back([&, u = User()] {
        if (Submit(org, u, body)) ++passed;
      });
    // The threads hold references to this round's locals, so both must end before the counts are
    // read and the locals go away.
    for (std::thread& t : ts) t.join();
    // If counting and inserting weren't kept together, both threads could see two reports and both
    // pass, leaving four rows.
    EXPECT_EQ(passed.load(), 1);
    EXPECT_EQ(Reports(org), 3);
  }
}

TEST_F(BugIntake, DuplicatesOnlyForDistinctiveInputs) {
  OrgID org = SeedOrg();
  std::string u = User();
  OrgID other = SeedOrg();
  std::string dist = report("It broke", "E_TUNNEL_HANDSHAKE_TIMEOUT");
  auto first = Submit(org.Text(), u, dist);
  ASSERT_TRUE(first) << Err(first);
  EXPECT_EQ(first->submitted.dup_of_local, "");
  // The same report from another org must not be matched: the next submit in the first org still
  // names that org's own first report.
  ASSERT_TRUE(Submit(other, User(), dist));
  auto second = Submit(org.Text(), u, dist);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->submitted.dup_of_local, first->submitted.id);
  // A withdrawn report drops out of the matching, so the third submit names the second report, not
  // the first.
  ASSERT_TRUE(
      WithdrawBug(core, Context{}, org, first->submitted.id, ParsedPerson(u), viewer, "user:" + u));
  auto third = Submit(org.Text(), u, dist);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->submitted.dup_of_local, second->submitted.id);
  EXPECT_NE(LastAudit(org).find("\"dup_of_local\": \"" + second->submitted.id + "\""),
            std::string::npos);

  OrgID vague = SeedOrg();
  ASSERT_TRUE(Submit(vague, u, report("It broke")));
  // Without an error code the same title from the same user isn't distinctive enough to count as a
  // duplicate. This is the fifth report this user sends in the test, the default cap for one
  // person, so a further submit should use a new user.
  auto plain = Submit(vague.Text(), u, report("It broke"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->submitted.dup_of_local, "");
}

TEST_F(BugIntake, ScopeOfListShowAndWithdraw) {
  OrgID org = SeedOrg();
  std::string ann = User("Ann"), bob = User("Bob"), gone = User("Gone");
  auto a = Submit(org.Text(), ann, report("Ann's"));
  auto b = Submit(org.Text(), bob, report("Bob's"));
  now += std::chrono::seconds(1);
  auto g = Submit(org.Text(), gone, report("Gone's"));
  ASSERT_TRUE(a && b && g);
  // Marks the reporter as removed but keeps the report, which the Admin's list below shows with an
  // empty name.
  Sql(fmt::format("UPDATE users SET removed_at = now() WHERE id = '{}'", gone));
  Sql(fmt::format("UPDATE bug_reports SET created_at = now() - interval '1 hour' WHERE id = '{}'",
                  a->submitted.id));

  auto mine = ListBugs(core, Context{}, org, ParsedPerson(ann), viewer);
  ASSERT_TRUE(mine) << Err(mine);
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ((*mine)[0].id, a->submitted.id);
  EXPECT_TRUE((*mine)[0].mine);
  // A viewer's own list leaves the reporter out, and the JSON drops the key instead of writing an
  // empty string.
  EXPECT_EQ((*mine)[0].reporter, "");
  EXPECT_EQ(json::Marshal((*mine)[0]).find("reporter"), std::string::npos);

  auto all = ListBugs(core, Context{}, org, ParsedPerson(ann), {Role::kViewer, Role::kAdmin});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  std::vector<std::string> seen;
  for (const BugListItem& i : *all)
    seen.push_back(i.title + "/" + i.reporter + "/" + (i.mine ? "mine" : "-"));
  EXPECT_EQ(seen, (std::vector<std::string>{"Gone's//-", "Bob's/Bob/-", "Ann's/Ann/mine"}));

  // Another person's report gives a viewer the same answer as an id that doesn't exist, so the
  // refusal doesn't reveal that the report is there.
  const std::string missing =
      fmt::format("not found: no bug report \"{}\" in this org", b->submitted.id);
  auto other = ShowBug(core, Context{}, org, b->submitted.id, ParsedPerson(ann), viewer);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), missing);
  EXPECT_EQ(AdminCode(other.error()), "not_found");
  EXPECT_EQ(Err(ShowBug(core, Context{}, org, "bug_NOPE", ParsedPerson(ann), viewer)),
            "not found: no bug report \"bug_NOPE\" in this org");
  auto shown = ShowBug(core, Context{}, org, b->submitted.id, ParsedPerson(ann), admin);
  ASSERT_TRUE(shown) << Err(shown);
  EXPECT_EQ(shown->title, "Bob's");
  auto stored = json::Parse(shown->report.text);
  ASSERT_TRUE(stored) << shown->report.text;
  EXPECT_EQ(stored->as_object().at("title"), "Bob's");
  // Sets the filed state straight in the database. With the stored report gone, its reporter can
  // still open it, and the JSON says null where the report was.
  Sql(
      fmt::format("UPDATE bug_reports SET status = 'filed', report = NULL, issue_number = 7 "
                  "WHERE id = '{}'",
                  b->submitted.id));
  shown = ShowBug(core, Context{}, org, b->submitted.id, ParsedPerson(bob), viewer);
  ASSERT_TRUE(shown);
  EXPECT_NE(json::Marshal(*shown).find("\"report\":null"), std::string::npos);

  // Withdrawn twice: the reporter no longer owns it, an Admin sees it.
  auto w =
      WithdrawBug(core, Context{}, org, a->submitted.id, ParsedPerson(ann), viewer, "user:" + ann);
  ASSERT_TRUE(w) << Err(w);
  EXPECT_EQ(json::Marshal(*w),
            fmt::format("{{\"id\":\"{}\",\"status\":\"withdrawn\"}}", a->submitted.id));
  EXPECT_EQ(LastAudit(org), "bug withdraw {\"was\": \"queued\", \"by_reporter\": true}");
  auto again =
      WithdrawBug(core, Context{}, org, a->submitted.id, ParsedPerson(ann), viewer, "user:" + ann);
  ASSERT_FALSE(again);
  EXPECT_EQ(AdminCode(again.error()), "not_found");
  auto adm =
      WithdrawBug(core, Context{}, org, a->submitted.id, ParsedPerson(bob), admin, "user:" + bob);
  ASSERT_FALSE(adm);
  EXPECT_EQ(adm.error().text(),
            fmt::format("conflict: bug report {} is already withdrawn", a->submitted.id));
  EXPECT_EQ(AdminCode(adm.error()), "conflict");

  mine = ListBugs(core, Context{}, org, ParsedPerson(ann), viewer);
  ASSERT_TRUE(mine);
  EXPECT_TRUE(mine->empty());
  // The Admin still gets three rows: withdrawing keeps the row but empties its title and reporter.
  all = ListBugs(core, Context{}, org, ParsedPerson(bob), admin);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ(all->back().status, "withdrawn");
  EXPECT_EQ(all->back().title, "");
  EXPECT_EQ(all->back().reporter, "");
  // The operator (no user id) lists every report.
  auto op = ListBugs(core, Context{}, org, std::nullopt, {});
  ASSERT_TRUE(op);
  EXPECT_EQ(op->size(), 3u);
}

}  // namespace
}  // namespace korvel::core
