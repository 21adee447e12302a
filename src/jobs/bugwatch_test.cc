// The bug watch job on a real database: when the day's pass runs, the pass
// lock between two runners, the rotation and counts over the orgs, the
// daily call cap per local date and the needs-person alarm. The issue
// tracker is a recording fake at the pass's interface.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "base/test_ids.h"
#include "bugwatch/pass.h"
#include "core/ports/jobs.h"
#include "jobs/bugwatch_counter.h"
#include "jobs/runner.h"
#include "jobs/test_jobs_fixture.h"
#include "store/conn.h"
#include "store/db/bugs.h"

namespace korvel::jobs {
namespace bugwatch_test {

namespace db = store::db;
using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;

Time At(std::string_view rfc3339) { return *ParseRFC3339(rfc3339); }

// The tracker as the pass reads it: records the issues read; an issue in
// `failing` answers an error (the report is deferred), any other was not
// filed by the App (the report is dropped without a model call). With a
// counter set, each read first takes a model call, as the reader would.
class Issues : public bugwatch::Issues {
 public:
  std::vector<int> read;
  std::set<int> failing;
  std::shared_ptr<BugWatchCounter> counter;
  Result<bugwatch::TrackedIssue> Issue(const Context& ctx, int number) override {
    read.push_back(number);
    if (counter) KORVEL_TRY(counter->Take(ctx));
    if (failing.contains(number)) return Fail("tracker: HTTP 502");
    return bugwatch::TrackedIssue{.Body = "", .ByApp = false};
  }
  Status SetLabels(const Context&, int, const std::vector<std::string>&) override { return Ok(); }
};

// Acts while the pass lock is held: when it is taken, when it is freed.
class LockWatch final : public PassLockWatch {
 public:
  std::function<Status()> taken;
  std::function<void(store::Conn&)> freeing;
  Status Taken() override { return taken ? taken() : Ok(); }
  void Freeing(store::Conn& conn) override {
    if (freeing) freeing(conn);
  }
};

class BugWatchTest : public testing::JobsFixture {
 protected:
  void SetUp() override {
    testing::JobsFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    watch->Issues = issues;
    runner = MakeRunner(WatchDeps());
    // Earlier tests' reports and runs stay in the shared database.
    Sql("UPDATE bug_reports SET status = 'removed', removed_at = now(), report = NULL, "
        "title = NULL, reporter = NULL, device_id = NULL, fingerprint = NULL, "
        "xorg_fingerprint = NULL WHERE status <> 'removed'");
    Sql("DELETE FROM job_runs WHERE name LIKE 'bug-watch%'");
  }
  // A report of the org in a status and watch state, issue 0: none.
  std::shared_ptr<LockWatch> lock = std::make_shared<LockWatch>();
  // The runner's parts: the watch and the pass-lock hooks.
  Deps WatchDeps() {
    Deps d = TestDeps();
    d.PassLock = lock;
    d.BugWatch = watch;
    return d;
  }
  std::string Report(const std::string& org, int issue, std::string_view status = "filed",
                     std::string_view watch_state = "pending") {
    std::string id = fmt::format("bug_{:010}{}", ++serial, HexEncode(RandomBytes(8)));
    std::transform(id.begin() + 4, id.end(), id.begin() + 4, ::toupper);
    Status st = core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      return db::InsertBugReport(
          ctx, tx,
          {ParsedOrg(org), id, ParsedPerson("usr_00000000000000000000000001"),
           ParsedKey("kaaaaaaaaaaaaaaaaaaaaaaaaaa"), "t", json::RawJson{R"({"title":"t"})"}, false,
           std::string(64, 'a'), std::string(64, 'b')});
    });
    EXPECT_TRUE(st) << st.error().text();
    Sql(fmt::format(
        "UPDATE bug_reports SET status = '{0}', watch_state = '{1}', issue_number = {2}, "
        "report = CASE WHEN '{0}' = 'queued' THEN report END, "
        "created_at = now() + interval '{3} seconds' WHERE id = '{4}'",
        status, watch_state, issue ? std::to_string(issue) : "NULL", serial, id));
    return id;
  }
  std::string WatchState(const std::string& id) {
    return Value(fmt::format("SELECT watch_state FROM bug_reports WHERE id = '{}'", id));
  }
  // One tick of the job; its success dated by the runner's clock rather
  // than the database's, as it would be on a live instance.
  Status Tick() {
    Status st = runner->RunOnce(ctx, "bug-watch");
    if (st)
      Sql(fmt::format("UPDATE job_runs SET last_ok = '{}' WHERE name = 'bug-watch'",
                      FormatRFC3339Nano(Clock())));
    return st;
  }
  int64_t Runs(std::string_view job) {
    return Count(fmt::format("FROM job_runs WHERE name = '{}'", job));
  }

  int serial = 0;
  std::shared_ptr<Issues> issues = std::make_shared<Issues>();
  std::shared_ptr<BugWatch> watch = std::make_shared<BugWatch>();
};

TEST_F(BugWatchTest, TheDaysPassRunsFromItsHourUntilAJobRunSucceeds) {
  int passes = 0;
  lock->taken = [&]() -> Status {
    ++passes;
    return Ok();
  };
  // 03:00 in New York: an immediate pass records only its own run.
  clock = At("2026-12-16T08:00:00Z");
  core::BugWatchCounts counts;
  ASSERT_TRUE(jobs::BugWatchNow(runner->env(), ctx, counts));
  EXPECT_EQ(passes, 1);
  EXPECT_EQ(Runs("bug-watch-now"), 1);
  EXPECT_EQ(Runs("bug-watch"), 0);

  clock = At("2026-12-16T10:59:00Z");
  ASSERT_TRUE(Tick());
  EXPECT_EQ(passes, 1) << "before 06:00 only the needs-person alarm";
  clock = At("2026-12-16T11:00:00Z");
  ASSERT_TRUE(Tick());
  EXPECT_EQ(passes, 2) << "the watch-now run doesn't stand in for the day's pass";
  clock = At("2026-12-16T11:15:00Z");
  ASSERT_TRUE(Tick());
  EXPECT_EQ(passes, 2);

  // A deferred report fails the run, so the next tick passes again.
  OrgID org = SeedOrg();
  Report(org.Text(), 41);
  issues->failing = {41};
  clock = At("2026-12-17T11:00:00Z");
  Status st = Tick();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "bug-watch: 1 report(s) deferred; the next tick retries");
  clock = At("2026-12-17T11:15:00Z");
  EXPECT_FALSE(Tick());
  EXPECT_EQ(passes, 4);
}

TEST_F(BugWatchTest, OnePassAtATimeAcrossRunnersAndTheLoserNeverWaits) {
  clock = At("2026-12-16T12:00:00Z");
  Deps d = TestDeps();
  d.BugWatch = watch;
  std::unique_ptr<Runner> other = MakeRunner(std::move(d));
  Status tick = Ok();
  Status now = Ok();
  lock->taken = [&]() -> Status {
    tick = other->RunOnce(ctx, "bug-watch");
    core::BugWatchCounts c;
    now = jobs::BugWatchNow(other->env(), ctx, c);
    return Ok();
  };
  core::BugWatchCounts counts;
  ASSERT_TRUE(jobs::BugWatchNow(runner->env(), ctx, counts));
  ASSERT_FALSE(tick);
  EXPECT_EQ(tick.error().text(),
            "bug-watch: skipped, a pass is running (bug watch-now or another instance); the "
            "next tick runs the day's pass");
  ASSERT_FALSE(now);
  EXPECT_TRUE(Is(now.error(), core::kErrBugWatchRunning));
  EXPECT_EQ(Value("SELECT runs FROM job_runs WHERE name = 'bug-watch-now'"), "1")
      << "the refused call records nothing";

  // Freed with its connection: the other runner passes now.
  lock->taken = nullptr;
  ASSERT_TRUE(other->RunOnce(ctx, "bug-watch"));

  // An unlock that finds no lock is logged and alarmed, outside any job pass.
  lock->freeing = [&](store::Conn& conn) {
    bool freed = false;
    ASSERT_TRUE(
        conn.QueryRow(ctx, "SELECT pg_advisory_unlock(hashtext('bug-watch-pass'))").Scan(&freed));
    EXPECT_TRUE(freed);
  };
  testing::LogLines logs;
  ASSERT_TRUE(jobs::BugWatchNow(runner->env(), ctx, counts));
  std::vector<testing::Raise> alarms = rec->Of("bug-watch-lock");
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_EQ(alarms[0].org, std::nullopt);
  EXPECT_EQ(alarms[0].msg,
            "bug-watch: the pass lock's unlock failed (no lock to free); its connection was "
            "closed, which drops it");
  EXPECT_EQ(logs.With("pass lock's unlock").size(), 1u);
  lock->freeing = nullptr;
  EXPECT_TRUE(jobs::BugWatchNow(other->env(), ctx, counts));

  // An unconfigured runner refuses the verb.
  Runner bare(core);
  EXPECT_EQ(jobs::BugWatchNow(bare.env(), ctx, counts).error().text(),
            "bug-watch isn't configured on this instance (bugs.watch_enabled, the reader, the "
            "repo, the drop)");
}

TEST_F(BugWatchTest, TheDailyCapCountsPerDateOfTheZone) {
  auto counter = std::make_shared<BugWatchCounter>(1);
  EXPECT_EQ(counter->Take(ctx).error().text(), "jobs: the bug-watch counter has no job");
  counter->Attach(runner->env());
  clock = At("2031-05-02T03:59:00Z");  // 23:59 of May 1 in New York
  EXPECT_TRUE(counter->Take(ctx));
  Status again = counter->Take(ctx);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), bugwatch::ErrDailyCap));
  clock = At("2031-05-02T04:00:00Z");
  EXPECT_TRUE(counter->Take(ctx));
  EXPECT_EQ(Value("SELECT string_agg(day || '=' || calls, ' ' ORDER BY day) FROM bug_watch_days "
                  "WHERE day BETWEEN '2031-05-01' AND '2031-05-02'"),
            "2031-05-01=1 2031-05-02=1");
  BugWatchCounter none(0);
  none.Attach(runner->env());
  clock = At("2031-05-03T12:00:00Z");
  EXPECT_FALSE(none.Take(ctx)) << "a cap of 0 refuses every call";
}

TEST_F(BugWatchTest, NeedsPersonAlarmShowsTwentyIdsThenTheRest) {
  OrgID org = SeedOrg();
  std::vector<std::string> ids;
  for (int i = 0; i < 23; ++i) ids.push_back(Report(org.Text(), 100 + i, "filed", "needs_person"));
  ids.push_back(Report(org.Text(), 0, "queued"));
  Sql(fmt::format("UPDATE bug_reports SET last_error = 'scan_refused' WHERE id = '{}'",
                  ids.back()));
  ids.push_back(Report(org.Text(), 0, "queued"));
  Sql(fmt::format("UPDATE bug_reports SET last_error = 'unfileable' WHERE id = '{}'", ids.back()));
  Report(org.Text(), 0, "queued");  // queued for another reason: not counted

  clock = At("2026-12-16T08:00:00Z");
  ASSERT_TRUE(runner->RunOnce(ctx, "bug-watch"));
  std::vector<testing::Raise> alarms = rec->Of("bug-watch-person");
  ASSERT_EQ(alarms.size(), 1u);
  std::vector<std::string> shown(ids.begin(), ids.begin() + 20);
  EXPECT_EQ(alarms[0].msg,
            fmt::format("25 bug report(s) wait for a person (label status:needs-person): {} +5",
                        fmt::join(shown, ",")));
}

// A database of its own: the orgs listed are exactly this test's.
using BugWatchRotation = BugWatchTest;

TEST_F(BugWatchRotation, OrgsTakeTurnsByDayOfYearAndTheCapEndsThePassWithoutError) {
  std::string a = SeedOrg().Text(), b = SeedOrg().Text(), c = SeedOrg().Text();
  std::vector<OrgID> listed = *runner->env().orgs(ctx);
  ASSERT_EQ(listed.size(), 3u);
  std::map<std::string, int> issue_of{
      {listed[0].Text(), 11}, {listed[1].Text(), 12}, {listed[2].Text(), 13}};
  std::map<int, std::string> report;
  for (const auto& [org, issue] : issue_of) report[issue] = Report(org, issue);
  issues->failing = {12};

  // April 10 is day 100 of 2026; 100 mod 3 is 1: the second org first.
  clock = At("2026-04-10T12:00:00Z");
  core::BugWatchCounts counts;
  Status st = jobs::BugWatchNow(runner->env(), ctx, counts);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "bug-watch: 1 report(s) deferred; the next tick retries");
  EXPECT_EQ(issues->read, (std::vector<int>{12, 13, 11}));
  EXPECT_EQ(counts.dropped_edited, 2);
  EXPECT_EQ(counts.deferred, 1);
  EXPECT_EQ(counts.capped, 0);
  EXPECT_EQ(WatchState(report[11]), "dropped_edited");
  EXPECT_EQ(WatchState(report[12]), "pending") << "a deferred report waits for a later pass";

  // With the cap: the deferred report takes the day's one call, the next
  // org's report finds the cap reached; deferred under the cap is success.
  std::string late = Report(listed[0].Text(), 14);
  issues->read.clear();
  issues->counter = std::make_shared<BugWatchCounter>(1);
  issues->counter->Attach(runner->env());
  st = jobs::BugWatchNow(runner->env(), ctx, counts);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(issues->read, (std::vector<int>{12, 14}));
  EXPECT_EQ(counts.deferred, 1);
  EXPECT_EQ(counts.capped, 1);
  EXPECT_EQ(WatchState(late), "pending");
}

}  // namespace bugwatch_test
}  // namespace korvel::jobs
