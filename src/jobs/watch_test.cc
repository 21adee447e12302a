// Stuck detection, the heartbeat and the audit-lock watch, on a real
// database; the lock watch is fed through its own clock.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "jobs/runner.h"
#include "jobs/test_jobs_fixture.h"
#include "store/store.h"

namespace korvel::jobs {
namespace watch_test {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::JobsFixture;
using testing::LogLines;
using testing::Raise;

// Gives a quoted SQL literal with its cast, to be put straight into a statement without quotes
// around it. Nanosecond format keeps the fraction of the test clock's time.
std::string Ts(Time t) { return fmt::format("'{}'::timestamptz", FormatRFC3339Nano(t)); }

class StuckDetection : public JobsFixture {
 protected:
  Status Detect() { return runner->RunOnce(ctx, "stuck-detect"); }
  // Gives "org|message" lines, sorted because org ids differ from run to run. An alarm for the
  // whole instance has no org, so its line starts with the bar.
  std::vector<std::string> Subjects(std::string_view kind) {
    std::vector<std::string> out;
    for (const Raise& r : rec->Of(kind)) out.push_back(fmt::format("{}|{}", r.org, r.msg));
    std::sort(out.begin(), out.end());
    return out;
  }
};

// The test moves a clock over fixed rows. The first pass sits exactly on the missed-run limit, the
// second is a minute past it, and the third comes two days later with some of the causes gone.
TEST_F(StuckDetection, MissedNeverRanSilentOrgsAndTheirClears) {
  Time t0 = Clock();
  // These jobs do nothing and aren't run here; the detector judges them by their interval and
  // their row in job_runs.
  auto ok = [](const Context&) { return Ok(); };
  runner = MakeRunner(TestDeps(),
                      {.Jobs = {Row("five", minutes(5), ok), Row("never", hours(1), ok),
                                Row("only-failed", hours(1), ok), Row("ct-watch", hours(24), ok),
                                Row("stuck-detect", minutes(15), [this](const Context& c) {
                                  // The runner is looked up when the job runs, not when the table
                                  // is built: at that point the new runner doesn't exist yet.
                                  return jobs::StuckDetect(runner->env(), c, runner->table());
                                })}});
  // 'five' has succeeded once, while 'only-failed' and 'ct-watch' have run without a success.
  // 'never' gets no row at all.
  Sql(fmt::format(
      "INSERT INTO job_runs (name, last_start, last_ok, runs) VALUES ('five', {0}, {0}, 1);"
      "INSERT INTO job_runs (name, last_start, last_error, runs) VALUES ('only-failed', {0}, "
      "'x', 1), ('ct-watch', {0}, 'ct source unavailable: down', 1)",
      Ts(t0)));
  // Four orgs with one device each: quiet's is dormant, silent's was last seen 2 h 1 min ago,
  // unseen's has no check-in, and live's was seen an hour ago. Just silent and unseen must raise.
  OrgID quiet = SeedOrg(), silent = SeedOrg(), unseen = SeedOrg(), live = SeedOrg();
  std::string d1 = SeedDevice(silent, "a"), d2 = SeedDevice(unseen, "b"),
              d3 = SeedDevice(live, "c"), d4 = SeedDevice(quiet, "d");
  Sql(fmt::format("UPDATE devices SET status = 'dormant' WHERE id = '{}'", d4));
  Advance(minutes(10));
  // Written after the clock has moved, since both times are counted back from the new now.
  Sql(
      fmt::format("UPDATE devices SET last_seen = {} WHERE id = '{}';"
                  "UPDATE devices SET last_seen = {} WHERE id = '{}'",
                  Ts(Clock() - hours(2) - minutes(1)), d1, Ts(Clock() - hours(1)), d3));

  ASSERT_TRUE(Detect());
  EXPECT_TRUE(rec->Of("job-missed-run").empty());  // 10 minutes is not more than twice 5
  // ct-watch is missing from this list on purpose: its last error says the source was unavailable,
  // and that is excused until twice its interval has passed.
  EXPECT_EQ(Subjects("job-never-ran"), (std::vector<std::string>{"|never", "|only-failed"}));
  std::vector<std::string> want_silent = {
      silent.Text() + "|no check-ins from any of 1 active devices in 2 h",
      unseen.Text() + "|no check-ins from any of 1 active devices in 2 h"};
  std::sort(want_silent.begin(), want_silent.end());
  EXPECT_EQ(Subjects("org-silent"), want_silent);

  Advance(minutes(1));
  // Now 11 minutes since the last success, past the limit of 2 * 5 = 10, so 'five' is reported.
  ASSERT_TRUE(Detect());
  EXPECT_EQ(Subjects("job-missed-run"),
            (std::vector<std::string>{"|five last ok " + FormatRFC3339(t0)}));
  // The CT watch past twice its interval is judged again.
  Advance(hours(48));
  // Removes the causes: 'five' has just succeeded and the devices of silent and unseen have
  // checked in, so these three alarms should clear in the next pass.
  Sql(fmt::format("UPDATE job_runs SET last_ok = {} WHERE name = 'five'", Ts(Clock())));
  Sql(fmt::format("UPDATE devices SET last_seen = {} WHERE org_id IN ('{}', '{}')", Ts(Clock()),
                  silent, unseen));
  // Drops what was recorded so far, so the lists below come from the third pass alone.
  rec->Reset();
  ASSERT_TRUE(Detect());
  // Jobs still in trouble are raised again by a later pass. ct-watch joins them at 48 h 11 min,
  // past twice its 24 hours.
  EXPECT_EQ(Subjects("job-never-ran"),
            (std::vector<std::string>{"|ct-watch", "|never", "|only-failed"}));
  std::vector<std::string> cleared;
  for (const Raise& r : rec->Clears()) cleared.push_back(fmt::format("{}|{}", r.kind, r.org));
  std::vector<std::string> want_cleared = {"job-missed-run|", "org-silent|" + silent.Text(),
                                           "org-silent|" + unseen.Text()};
  // Both sides are sorted, because the order of the two orgs depends on their generated ids.
  std::sort(cleared.begin(), cleared.end());
  std::sort(want_cleared.begin(), want_cleared.end());
  EXPECT_EQ(cleared, want_cleared);
}

TEST_F(StuckDetection, AReadFailureRaisesAndFails) {
  // A second store on the same database is opened and closed at once, so reads through it fail
  // while the fixture's own connection keeps working.
  core::Core closed;
  auto s = store::Store::Open(ctx, db().control_url);
  ASSERT_TRUE(s);
  closed.DB = std::make_shared<store::Store>(std::move(*s));
  closed.DB->Close();
  // Uses the broken core with the fixture's usual dependencies, so the alarm still arrives in rec.
  Runner own(closed, TestDeps());
  Status st = jobs::StuckDetect(own.env(), ctx, own.table());
  ASSERT_FALSE(st);
  // Compares the start of the text and leaves the rest open, since it comes from the failed read
  // itself.
  EXPECT_TRUE(st.error().text().starts_with("stuck-detect: job_runs: ")) << st.error().text();
  ASSERT_EQ(rec->Of("job-read-failed").size(), 1u);
  EXPECT_TRUE(rec->Of("job-read-failed")[0].msg.starts_with("job_runs: "));
}

class Heartbeat : public JobsFixture {
 protected:
  class Pinned : public ReleaseGate {
   public:
    // Shows up in the heartbeat as version/counter, here "1.2.3/4".
    ReleasePin Pin() const override { return {.Version = "1.2.3", .MinCounter = 4}; }
  };
};

TEST_F(Heartbeat, NoneUnknownAndTheRunningRolloutsProgress) {
  Deps d = TestDeps();
  d.Build = "1.0.0 (abc)";
  runner = MakeRunner(d);
  // With an empty database and no release gate the fields say "none". There is no edge_counter or
  // rollout_progress key at all, which the comparison of the whole map also checks.
  Props empty = jobs::beatProps(runner->env(), ctx);
  EXPECT_EQ(empty, (Props{{"build", "1.0.0 (abc)"},
                          {"controller", "ctl_test1"},
                          {"edge_pin", "none"},
                          {"edge_version", "none"},
                          {"rollout", "none"}}));

  const std::string dg = "sha256:" + std::string(64, 'a');
  // The newest mark, counter 4, is just 'started', so the reported version must stay that of
  // counter 3, the last one 'done'. Rollout 41 is inserted before the mark that names it.
  Sql(fmt::format(
      "INSERT INTO edge_release_marks (counter, version, digest, outcome, actor) VALUES (3, "
      "'1.2.3', '{0}', 'done', 'operator:x');"
      "INSERT INTO edge_rollouts (id, digest, state, started_by) VALUES (41, '{0}', 'running', "
      "'operator:x');"
      "INSERT INTO edge_release_marks (counter, version, digest, outcome, rollout_id, actor) "
      "VALUES (4, '1.2.4', '{0}', 'started', 41, 'operator:x')",
      dg));
  d.Release = std::make_shared<Pinned>();
  // The runner is made anew after each change to d, because it works with the dependencies it was
  // given when made.
  runner = MakeRunner(d);
  {
    LogLines logs;
    Props p = jobs::beatProps(runner->env(), ctx);
    EXPECT_EQ(p["edge_pin"], "1.2.3/4");
    EXPECT_EQ(p["edge_version"], "1.2.3");
    EXPECT_EQ(p["edge_counter"], "3");
    EXPECT_EQ(p["rollout"], "41:running");
    // Without a working progress source the beat still carries the rollout's id and state. The
    // progress keys are left out and the reason goes to the log.
    EXPECT_FALSE(p.contains("rollout_progress"));
    EXPECT_EQ(logs.With("jobs: heartbeat: "),
              (std::vector<std::string>{"jobs: heartbeat: the rollout's progress: core: the "
                                        "rollout progress isn't built in this build"}));
  }
  std::string seen_digest;
  // The progress as the test answers it, with the digest it was asked for.
  class Answered final : public RolloutProgressSource {
   public:
    // Progress is const, so the digest is handed out through a reference: a const method may write
    // to what a reference member refers to.
    explicit Answered(std::string& seen) : seen_(seen) {}
    Result<RolloutProgress> Progress(const Context&, store::Tx&, std::string_view digest,
                                     Time) const override {
      seen_ = digest;
      // Distinct numbers, so that a mix-up of fields would show: 2 and 5 become "2/5", 1 is in
      // flight, and 90 seconds is written as plain "90".
      return RolloutProgress{.Done = 2, .Total = 5, .InFlight = 1, .Oldest = seconds(90)};
    }

   private:
    std::string& seen_;
  };
  d.RolloutProgressOf = std::make_shared<Answered>(seen_digest);
  runner = MakeRunner(d);
  Props p = jobs::beatProps(runner->env(), ctx);
  // The source is asked about the digest of the running rollout.
  EXPECT_EQ(seen_digest, dg);
  EXPECT_EQ(p["rollout_progress"], "2/5");
  EXPECT_EQ(p["rollout_in_flight"], "1");
  EXPECT_EQ(p["rollout_oldest_s"], "90");

  // A read that stalls past 5 s gives "unknown", never an error.
  Result<std::unique_ptr<store::Conn>> locker = store::Conn::Connect(ctx, db().admin_url);
  ASSERT_TRUE(locker);
  // LOCK TABLE without a mode takes the strongest lock, which blocks plain reads too. The
  // transaction is left open, so the lock is held until the ROLLBACK. It needs a connection of its
  // own, or the heartbeat's read wouldn't be blocked by it.
  ASSERT_TRUE((*locker)->ExecSimple(ctx, "BEGIN; LOCK TABLE edge_release_marks"));
  Props stalled = jobs::beatProps(runner->env(), ctx);
  // Released before the checks, so that a failing one doesn't leave the table locked.
  ASSERT_TRUE((*locker)->ExecSimple(ctx, "ROLLBACK"));
  EXPECT_EQ(stalled["edge_version"], "unknown");
  // Only edge_release_marks is locked, yet the rollout is unknown too: the stalled read costs both
  // values. The pin doesn't come from the database and stays as it was.
  EXPECT_EQ(stalled["rollout"], "unknown");
  EXPECT_FALSE(stalled.contains("edge_counter"));
  EXPECT_EQ(stalled["edge_pin"], "1.2.3/4");
}

class AuditLockWatch : public JobsFixture {
 protected:
  void SetUp() override {
    JobsFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Puts the lock watch on the fixture's clock, so Advance moves its windows without real
    // waiting.
    core.DB->locks().Now = [this] { return Clock(); };
  }
  store::LockWatch& watch() { return core.DB->locks(); }
  // The advice at the end of a page for a single org. The "why" in the closing audit row is the
  // same text without it.
  std::string Suffix() {
    return "; `korvel doctor` shows the counts. If it stays open, the holder isn't control's "
           "idle session: find it with pg_locks (advisory) joined to pg_stat_activity";
  }
};

// Follows two orgs side by side: busy has timeouts, which page from the third on, and idle has one
// ended holder, which pages at once.
TEST_F(AuditLockWatch, PagesOnceAndClosesAfterFifteenQuietMinutes) {
  OrgID busy = SeedOrg(), idle = SeedOrg();
  watch().timedOut(busy.Text());
  watch().timedOut(busy.Text());
  // Two timeouts are one short of the limit of 3, so this pass must stay silent.
  runner->AuditLockPass(ctx);
  EXPECT_TRUE(rec->Alerts().empty());

  // The third timeout, still inside the same 5 minutes as the first two.
  watch().timedOut(busy.Text());
  watch().idleKilled(idle.Text());
  runner->AuditLockPass(ctx);
  EXPECT_EQ(rec->Alerts(),
            (std::vector<Raise>{
                {busy, "audit-lock-stuck",
                 "3 writes in 5m0s gave up waiting for the org's audit lock (each answered "
                 "\"busy, retry\")" +
                     Suffix()},
                {idle, "audit-lock-stuck",
                 "a transaction holding the org's audit lock idled past 1m0s and Postgres ended "
                 "it (1 so far): a control path stalls with the lock held" +
                     Suffix()},
            }));
  // The clock hasn't moved since the pass, so this is the opening time the log line below must
  // show.
  Time opened = Clock();

  // Trouble goes on: no second page.
  Advance(minutes(10));
  watch().timedOut(busy.Text());
  watch().timedOut(busy.Text());
  runner->AuditLockPass(ctx);
  EXPECT_EQ(rec->Alerts().size(), 2u);
  jobs::AuditLockReport report = runner->AuditLockReport();
  ASSERT_EQ(report.open.size(), 2u);
  // The open pages are expected in order of org, and the ids are generated, so the first is
  // whichever of the two is smaller.
  EXPECT_EQ(report.open[0].org, std::min(busy, idle).Text());
  // 3 + 2 = 5 in total, but 2 recent ones: the first three are 10 minutes old and out of the 5
  // minute window.
  EXPECT_EQ(report.orgs[busy.Text()].timeouts, 5);
  EXPECT_EQ(report.orgs[busy.Text()].timeouts_recent, 2);
  EXPECT_EQ(report.rule,
            "a busy answer is only counted; an org pages once on a holder ended for idling or 3 "
            "timeouts in 5m0s, and clears after 15m0s quiet");

  // The idle org is quiet for 15 minutes first; the busy one a little later.
  Advance(minutes(5));
  LogLines logs;
  // 15 minutes after the page: idle has had no trouble since and closes. The last timeouts of busy
  // are 5 minutes old, so it stays open, and there is a single line in the log.
  runner->AuditLockPass(ctx);
  EXPECT_EQ(logs.With("ALERT-CLEAR "),
            (std::vector<std::string>{
                fmt::format("ALERT-CLEAR {} audit-lock-stuck: opened {}, clear 15m0s", idle,
                            FormatRFC3339(opened))}));
  // The two times are taken out of the detail so that the rest can be compared as fixed text. The
  // row is written to the org's own audit.
  EXPECT_EQ(LastAudit(idle, "verb || ' ' || (detail - 'opened_at' - 'closed_at')::text"),
            "alert.audit-lock-stuck {\"why\": \"a transaction holding the org's audit lock "
            "idled past 1m0s and Postgres ended it (1 so far): a control path stalls with the "
            "lock held\", \"paged\": true, \"timeouts\": 0, \"idle_kills\": 1}");
  Advance(minutes(10));
  // Another 10 minutes make 15 since the last timeouts of busy, so it closes now.
  runner->AuditLockPass(ctx);
  // The closing row says 2 timeouts, not the 5 of the running total in the report above.
  EXPECT_EQ(LastAudit(busy, "(detail->>'timeouts') || ' ' || (detail->>'idle_kills')"), "2 0");
  EXPECT_TRUE(runner->AuditLockReport().open.empty());
  // Closing is told in the log and the audit; the alert receiver gets no clear for it.
  EXPECT_TRUE(rec->Clears().empty());
}

TEST_F(AuditLockWatch, SixAtOnceGiveOneCombinedPage) {
  std::vector<std::string> orgs;
  for (int i = 0; i < 6; ++i) {
    orgs.push_back(SeedOrg().Text());
    watch().idleKilled(orgs.back());
  }
  // All six have to be seen by the same pass; that is what turns single pages into a combined one,
  // raised for the instance and not for an org.
  runner->AuditLockPass(ctx);
  std::vector<std::string> sorted = orgs;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(rec->Alerts(),
            (std::vector<Raise>{{std::nullopt, "audit-lock-stuck",
                                 fmt::format("6 orgs' audit locks are stuck at once ({}): the "
                                             "database may be stalled; `korvel doctor` lists them",
                                             FormatList(sorted))}}));
  jobs::AuditLockReport report = runner->AuditLockReport();
  ASSERT_EQ(report.open.size(), 6u);
  // Each org still has its open entry, marked as not paged by itself.
  for (const AuditLockPage& p : report.open) EXPECT_FALSE(p.paged) << p.org;
  // The false value has to be written out in the JSON, not dropped as a default.
  EXPECT_NE(json::Marshal(report).find(R"("paged":false)"), std::string::npos);
}

// Here the timeouts come from real lock waits in Postgres, not from calls to the watch, so the
// path from a failed LockAudit to the page is covered too.
TEST_F(AuditLockWatch, RealTimeoutsOpenAPage) {
  // A wait of 100 ms keeps the three timeouts below to about a third of a second.
  auto s = store::Store::Open(ctx, db().control_url,
                              {.audit_lock_wait = std::chrono::milliseconds(100)});
  ASSERT_TRUE(s) << s.error().text();
  core::Core c;
  c.DB = std::make_shared<store::Store>(std::move(*s));
  Deps d;
  d.Alerts = rec;
  Runner own(c, std::move(d));
  OrgID org = SeedOrg();
  // locked tells the test that the lock is taken; release tells the holder to let go. Without the
  // first, the test could take the lock itself before the thread gets there.
  std::promise<void> locked, release;
  std::thread holder([&] {
    Status st = c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      KORVEL_TRY(tx.LockAudit(ctx));
      locked.set_value();
      // The lock is held as long as the transaction is open, so the callback waits here instead of
      // returning.
      release.get_future().wait();
      return Ok();
    });
    EXPECT_TRUE(st) << st.error().text();
  });
  locked.get_future().wait();
  // Three tries, each in a transaction of its own, are just enough for a page.
  for (int i = 0; i < 3; ++i) {
    Status st = c.DB->InOrg(ctx, org, [&](store::Tx& tx) { return tx.LockAudit(ctx); });
    EXPECT_FALSE(st);
  }
  release.set_value();
  // The thread must be joined before it goes out of scope, since destroying a running std::thread
  // ends the program, and before the store it uses is closed.
  holder.join();
  own.AuditLockPass(ctx);
  ASSERT_EQ(rec->Alerts().size(), 1u);
  EXPECT_TRUE(rec->Alerts()[0].msg.starts_with("3 writes in 5m0s gave up")) << rec->Alerts()[0].msg;
  c.DB->Close();
}

}  // namespace watch_test
}  // namespace korvel::jobs
