// The job table, run records, on-demand runs, the per-org iterations and
// the alarm state, on a real database.
#include "jobs/runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/ids.h"
#include "base/json.h"
#include "base/test_ids.h"
#include "bugintake/github/client.h"
#include "core/ports/jobs.h"
#include "expiry/expiry.h"
#include "jobs/test_jobs_fixture.h"
#include "releasemanifest/rings.h"
#include "store/db/jobs.h"

namespace korvel::jobs {
namespace runner_test {

using std::chrono::hours;
using std::chrono::minutes;
using testing::JobsFixture;
using testing::LogLines;
using testing::Raise;

// Reduces a table to what can be compared, since the rows' functions can't be; order and
// duplicates are kept.
std::vector<std::string> Names(const std::vector<Job>& t) {
  std::vector<std::string> out;
  for (const Job& j : t) out.push_back(j.Name);
  return out;
}

// This stub and the ones after it, down to AnyVault, only have to be present: the table test reads
// names and intervals and runs no job, so what their methods return doesn't matter there.
class NoCT : public CTSource {
 public:
  Result<std::vector<expiry::CTEntry>> Entries(const Context&, std::string_view,
                                               bool) const override {
    return Fail("unused");
  }
};
class AnyRings : public RingsFetch {
 public:
  Result<releasemanifest::RingsFetched> Fetch(const Context&) override { return Fail("unused"); }
};
class AnyBugs : public BugIssues {
 public:
  Result<int64_t> Comment(const Context&, int, std::string_view) override { return Fail("unused"); }
  Result<int> FileIssue(const Context&, std::string_view, std::string_view,
                        const std::vector<std::string>&) override {
    return Fail("unused");
  }
  Result<int> FindFiled(const Context&, std::string_view, Time) override { return Fail("unused"); }
  Result<github::Issue> Issue(const Context&, int) override { return Fail("unused"); }
};
// Overrides nothing, which works only while BugWatch has no pure virtual method; otherwise
// make_shared couldn't build it.
class AnyWatch : public BugWatch {};
class AnyRemover : public BugRemover {
 public:
  Status RemoveFiled(const Context&, std::string_view, int) override { return Fail("unused"); }
};
class AnyMirror : public Publisher {
 public:
  Result<MirrorResult> Publish(const Context&) override { return MirrorResult{}; }
};
class AnyEscrow : public EscrowVault {
 public:
  Result<std::vector<std::string>> List(const Context&) const override {
    return std::vector<std::string>{};
  }
};
class AnyVault : public Vault {
 public:
  Status PutAudit(const Context&, std::string_view, std::span<const uint8_t>) override {
    return Fail("unused");
  }
  Status PutRegistry(const Context&, std::string_view, std::span<const uint8_t>) override {
    return Fail("unused");
  }
};

// Compared element by element with Jobs(), so a new fixed row must be added here at the same
// position. The count 24 and the index 24 used below move with it.
const std::vector<std::string> kFixed = {
    "dormancy",       "reaper",        "ledger-compact",    "convergence",    "stuck-detect",
    "audit-anchor",   "grant-refresh", "registry-sync",     "tech-expire",    "tls-renew",
    "relay-need",     "wedge",         "event-rollup",      "cert-watch",     "nat-capacity",
    "edge-placement", "edge-probe",    "expiry-watch",      "org-purge",      "pending-sweep",
    "handle-release", "home-reask",    "outside-local-off", "api-key-expiry",
};

// The core has no database set: building a table only asks which parts are installed and touches
// no store.
TEST(JobTable, FixedRowsThenTheOptionalOnesInOrder) {
  core::Core c;
  Runner r(c);
  EXPECT_EQ(Names(r.Jobs()), kFixed);
  std::vector<Job> sched = r.schedule();
  // "stuck-detect" is fifth in the table and moves to the end here, while "dormancy" stays in
  // front.
  EXPECT_EQ(sched.back().Name, "stuck-detect");
  EXPECT_EQ(sched.front().Name, "dormancy");

  // A CT source without a domain adds nothing.
  Deps d;
  d.Expiry.CT = std::make_shared<NoCT>();
  EXPECT_EQ(Runner(c, d).Jobs().size(), 24u);

  d.Escrow = std::make_shared<AnyEscrow>();
  d.Rings = std::make_shared<AnyRings>();
  d.Mirror = std::make_shared<AnyMirror>();
  d.Vault = std::make_shared<AnyVault>();
  d.Bugs = std::make_shared<AnyBugs>();
  d.BugWatch = std::make_shared<AnyWatch>();
  d.Remover = std::make_shared<AnyRemover>();
  d.Expiry.CTDomain = "example.com";
  // The nine optional rows follow the fixed ones in the order Jobs() tests for them, which makes
  // 33 in all. The two bug rows come from the single Bugs part.
  std::vector<std::string> all = kFixed;
  for (const char* n : {"escrow-check", "rings-sync", "registry-mirror", "vault-copy", "bug-filing",
                        "bug-edit-check", "bug-watch", "bug-removal", "ct-watch"})
    all.push_back(n);
  Runner full(c, d);
  std::vector<Job> t = full.Jobs();
  EXPECT_EQ(Names(t), all);
  // Index 24 is the first row after the fixed ones, "escrow-check", whose interval is 30 days.
  EXPECT_EQ(t[24].Interval, hours(24 * 30));
  EXPECT_EQ(full.schedule().back().Name, "stuck-detect");

  // Taking a part out puts its default back, and its row goes.
  d.Mirror = nullptr;
  d.Expiry.CT = nullptr;
  all.erase(std::find(all.begin(), all.end(), "registry-mirror"));
  // "ct-watch" is the last optional row, so dropping the last name matches taking the CT source
  // out; the domain left in place isn't enough to keep it.
  all.pop_back();
  Runner less(c, d);
  EXPECT_EQ(Names(less.Jobs()), all);
  // The part is no longer installed, yet the accessor still gives an object, so a caller can use
  // it without a null check.
  ASSERT_TRUE(less.env().mirror().get());
  EXPECT_FALSE(less.env().expiry().CT->Entries(Context::Background(), "example.com", false));
}

// With a 24-hour interval the fifth failure waits 60 s × 16 = 960 s and the sixth a full day. A
// 1-minute interval is no longer than the first retry, so failures don't change it.
TEST(JobDueDelay, RetriesDoubleUpToTheIntervalForFiveFailures) {
  using std::chrono::seconds;
  struct Case {
    Duration interval;
    int failures;
    Duration want;
  } cases[] = {
      {hours(1), 0, hours(1)},     {hours(1), 1, seconds(60)},   {hours(1), 2, seconds(120)},
      {hours(1), 3, seconds(240)}, {hours(24), 5, seconds(960)}, {hours(24), 6, hours(24)},
      {minutes(1), 1, minutes(1)}, {minutes(1), 3, minutes(1)},  {minutes(5), 3, minutes(4)},
      {minutes(5), 4, minutes(5)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DueDelay(c.interval, c.failures, seconds(60)), c.want)
        << c.interval.count() << " " << c.failures;
}

class JobRecords : public JobsFixture {
 protected:
  // Gives a default row when the name has none. The ASSERT leaves only the lambda, so after a
  // failed listing the caller goes on with that default row as well.
  store::db::JobRun RunRow(const std::string& name) {
    store::db::JobRun row;
    InInstance([&](store::Tx& tx) {
      auto rows = store::db::ListJobRuns(ctx, tx);
      ASSERT_TRUE(rows) << rows.error().text();
      for (auto& r : *rows)
        if (r.name == name) row = r;
    });
    return row;
  }
};

TEST_F(JobRecords, AFailureKeepsLastOkAndASuccessClearsTheError) {
  // Captured by reference, so one job in one runner can be switched between success and failure,
  // and the three runs add up in the same row.
  bool fail = false;
  runner = MakeRunner(TestDeps(), {.Jobs = {Row("rec-job", hours(1), [&](const Context&) -> Status {
                                     if (fail) return Fail("it broke");
                                     return Ok();
                                   })}});
  ASSERT_TRUE(runner->RunOnce(ctx, "rec-job"));
  store::db::JobRun first = RunRow("rec-job");
  EXPECT_EQ(first.runs, 1);
  ASSERT_TRUE(first.last_ok);
  EXPECT_FALSE(first.last_error);

  fail = true;
  Status st = runner->RunOnce(ctx, "rec-job");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "it broke");
  store::db::JobRun second = RunRow("rec-job");
  EXPECT_EQ(second.runs, 2);
  // Stuck detection depends on this: a failing run counts as a run but must not make the job look
  // freshly successful.
  EXPECT_EQ(second.last_ok, first.last_ok);
  EXPECT_EQ(second.last_error, "it broke");

  fail = false;
  ASSERT_TRUE(runner->RunOnce(ctx, "rec-job"));
  store::db::JobRun third = RunRow("rec-job");
  EXPECT_EQ(third.runs, 3);
  EXPECT_GT(*third.last_ok, *first.last_ok);
  EXPECT_FALSE(third.last_error);

  // The quote inside the name shows that the message escapes it. The lookup fails before record is
  // reached, so no run is recorded for an unknown name.
  Status unknown = runner->RunOnce(ctx, "no-such\"job");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), R"(jobs: no job "no-such\"job")");
}

TEST_F(JobRecords, RunOnceOfTheTableWritesTheSameRow) {
  // The fixture's runner has the real table. Probing is off here: the table's edge-probe row runs
  // and does nothing.
  ASSERT_TRUE(runner->RunOnce(ctx, "edge-probe"));
  store::db::JobRun row = RunRow("edge-probe");
  EXPECT_EQ(row.runs, 1);
  EXPECT_FALSE(row.last_error);
  // A job that finds nothing to do still counts as a success: what is recorded follows the
  // returned status alone.
  EXPECT_TRUE(row.last_ok);
}

// Both writes in record, the start and the outcome, go through this store and fail, while the job
// itself needs no database.
TEST_F(JobRecords, ARecordWriteFailureNeverFailsTheRun) {
  // The read-only role may not write job_runs.
  auto ro = store::Store::Open(ctx, db().ro_url);
  ASSERT_TRUE(ro) << ro.error().text();
  core::Core c;
  c.DB = std::make_shared<store::Store>(std::move(*ro));
  int ran = 0;
  Runner r(c, {}, {.Jobs = {Row("ro-job", hours(1), [&](const Context&) -> Status {
                     ++ran;
                     return Ok();
                   })}});
  EXPECT_TRUE(r.RunOnce(ctx, "ro-job"));
  // The job ran once although its start couldn't be written first.
  EXPECT_EQ(ran, 1);
  // Confirms that the writes really were refused; without this the test would also pass with a
  // role that may write.
  EXPECT_EQ(Value("SELECT count(*) FROM job_runs WHERE name = 'ro-job'"), "0");
  c.DB->Close();
}

class JobsEachOrg : public JobsFixture {};

// The first and third orgs fail and the middle one succeeds, so the walk has to go on after a
// failure and also report a failure that a later success follows.
TEST_F(JobsEachOrg, KeepsTheFirstFailureAndRunsEveryOrg) {
  for (int i = 0; i < 3; ++i) SeedOrg();
  Result<std::vector<OrgID>> listed = runner->env().orgs(ctx);
  ASSERT_TRUE(listed) << listed.error().text();
  const std::vector<OrgID>& ids = *listed;
  ASSERT_EQ(ids.size(), 3u);
  const std::string &a = ids[0].Text(), &b = ids[1].Text(), &c = ids[2].Text();
  // The listing comes in handle order, not in the order of the ids; the expected errors below rely
  // on a, b and c standing in that order.
  EXPECT_LT(HandleOf(ParsedOrg(a)), HandleOf(ParsedOrg(b)));
  Status st = runner->env().eachOrg(ctx, [&](store::Tx& tx, const OrgID& org) -> Status {
    // Each org's own transaction.
    EXPECT_EQ(tx.OrgID, org);
    if (tx.OrgText() != b) return Fail("no " + tx.OrgText());
    KORVEL_TRY(tx.Exec(ctx, "UPDATE orgs SET display_name = 'Touched' WHERE id = $1",
                       store::Args(tx.OrgText())));
    return Ok();
  });
  ASSERT_FALSE(st);
  // Only the first org's error comes back; the third org failed too, but eachOrg drops its error.
  EXPECT_EQ(st.error().text(), fmt::format("org {0}: no {0}", a));
  // The middle org's update is committed although the walk as a whole returned an error, because
  // each org has a transaction of its own.
  EXPECT_EQ(Value(fmt::format("SELECT display_name FROM orgs WHERE id = '{}'", b)), "Touched");

  // Collects from before both passes, so the count of two below also shows that the clean pass
  // logged nothing.
  LogLines logs;
  EXPECT_TRUE(runner->env().eachOrgPass("pass-job", ids, [](const OrgID&) { return Ok(); }));
  std::vector<OrgID> seen;
  Status two = runner->env().eachOrgPass("pass-job", ids, [&](const OrgID& org) -> Status {
    seen.push_back(org);
    if (org.Text() == b) return Ok();
    return Fail("bad " + org.Text());
  });
  EXPECT_EQ(seen, ids);
  ASSERT_FALSE(two);
  // Unlike eachOrg, both failures are returned, one per line and in the order of ids, each with
  // its org in front.
  EXPECT_EQ(two.error().text(), fmt::format("org {0}: bad {0}\norg {1}: bad {1}", a, c));
  EXPECT_EQ(logs.With("jobs: pass-job: org ").size(), 2u);
  EXPECT_EQ(logs.With("jobs: pass-job: org " + a + ": bad " + a).size(), 1u);
}

// The directory's ids are read typed where its rows are read: a stored id
// not of its form fails the listing, and so every walk over it, rather than
// reaching a job as some org's text.
TEST_F(JobsEachOrg, AStoredIdNotOfItsFormFailsTheListing) {
  // A well-formed org stands beside the bad row, so the test shows that one bad id withholds the
  // good ones too.
  SeedOrg();
  Sql("INSERT INTO org_handles (org_id, handle) VALUES ('nope', 'not-an-org-id')");
  Result<std::vector<OrgID>> listed = runner->env().orgs(ctx);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().text(), "org id \"nope\" isn't of its form");
  int ran = 0;
  Status st = runner->env().eachOrg(ctx, [&](store::Tx&, const OrgID&) -> Status {
    ++ran;
    return Ok();
  });
  ASSERT_FALSE(st);
  // The listing's error is passed on as it is, without the "org ..." prefix that a failure inside
  // an org's own transaction gets.
  EXPECT_EQ(st.error().text(), listed.error().text());
  EXPECT_EQ(ran, 0);
}

// Inside this namespace the name hides jobs::AlarmState, the state under test, which these tests
// reach through the runner.
class AlarmState : public JobsFixture {
 protected:
  // Joins all of the org's audit lines in id order, so comparing the result also catches an extra
  // or missing line.
  std::string AuditOf(std::string_view org) {
    return Value(fmt::format(
        "SELECT string_agg(verb || ' ' || detail::text, ' | ' ORDER BY id) FROM audit WHERE "
        "org_id = '{}'",
        org));
  }
  // One pass of job that raises what raise does.
  Status Pass(const std::string& job, const std::function<Status(const Context&)>& raise) {
    // Goes through record, so the pass opens and closes as for a job of the table. The callback
    // must raise with the context it is given; with the fixture's own, the alarm would belong to
    // no job.
    return runner->record(ctx, job, raise);
  }
};

// The raises come 0, 30, 59, 60 and 120 minutes after the first. Only the first, fourth and fifth
// are sent, since the hour is counted from the last send and not from the last raise.
TEST_F(AlarmState, RepeatsWithinTheHourThenARemindersDetail) {
  OrgID org = SeedOrg();
  const OrgID id = org;
  runner->env().alertAs(ctx, id, "kind-a", "subj", "first");
  Advance(minutes(30));
  runner->env().alertAs(ctx, id, "kind-a", "subj", "second");
  Advance(minutes(29));
  runner->env().alertAs(ctx, id, "kind-a", "subj", "third");
  EXPECT_EQ(rec->Alerts(), (std::vector<Raise>{{org, "kind-a", "first"}}));
  EXPECT_EQ(AuditOf(org), R"(alert.kind-a {"msg": "first"})");

  // The time of the first send, worked out before the clock moves on; the reminder must give it as
  // the start of the alarm.
  Time since = Clock() - minutes(59);
  Advance(minutes(1));  // 60 minutes after the send
  // The hour's limit is inclusive: at exactly 60 minutes the raise is sent again. Its 2 repeats
  // are the "second" and "third" raises, which were held back.
  runner->env().alertAs(ctx, id, "kind-a", "subj", "fourth");
  EXPECT_EQ(rec->Alerts().size(), 2u);
  EXPECT_EQ(Value(fmt::format("SELECT detail::text FROM audit WHERE org_id = '{}' ORDER BY id "
                              "DESC LIMIT 1",
                              org)),
            fmt::format(R"({{"msg": "fourth", "since": "{}", "repeats": 2, "reminder": true}})",
                        FormatRFC3339(since)));
  // The reminder reset the repeats.
  Advance(hours(1));
  // Also a reminder, as the alarm was never cleared, but nothing was held back since the fourth
  // raise, so it counts 0.
  runner->env().alertAs(ctx, id, "kind-a", "subj", "fifth");
  EXPECT_NE(LastAudit(org).find(R"("repeats": 0)"), std::string::npos) << LastAudit(org);

  // An empty subject is the message: two messages, two alarms.
  runner->env().alert(ctx, id, "kind-b", "m1");
  runner->env().alert(ctx, id, "kind-b", "m2");
  EXPECT_EQ(rec->Of("kind-b").size(), 2u);

  // Instance alarms reach the sink but write no audit.
  int64_t before = std::stoll(Value("SELECT count(*) FROM audit WHERE org_id IS NULL"));
  runner->env().alert(ctx, std::nullopt, "kind-c", "instance-wide");
  EXPECT_EQ(rec->Of("kind-c").size(), 1u);
  EXPECT_EQ(std::stoll(Value("SELECT count(*) FROM audit WHERE org_id IS NULL")), before);
}

TEST_F(AlarmState, ACleanLaterPassClearsWhatItNoLongerRaises) {
  OrgID org = SeedOrg();
  const OrgID id = org;
  // The returned function raises with c, the context of its pass, which is what makes the alarm
  // the job's own. It copies id and kind, so it doesn't depend on this call's variables.
  auto raise = [&](const char* kind) {
    return [this, id, kind](const Context& c) -> Status {
      runner->env().alertAs(c, id, kind, "s", "broken");
      return Ok();
    };
  };
  LogLines logs;
  ASSERT_TRUE(Pass("job-c", raise("stuck-thing")));
  ASSERT_TRUE(Pass("job-c", raise("reaper-warn")));  // exempt, and now stuck-thing is cleared
  // The clear carries the message of the raise, so the receiver can match it to the alert.
  EXPECT_EQ(rec->Clears(), (std::vector<Raise>{{org, "stuck-thing", "broken"}}));
  ASSERT_EQ(logs.With("ALERT-CLEAR ").size(), 1u);
  // The clock hasn't moved since the raise, so the time the alarm opened equals the time now.
  EXPECT_EQ(logs.With("ALERT-CLEAR ")[0],
            fmt::format("ALERT-CLEAR {} stuck-thing: broken (open since {})", org,
                        FormatRFC3339(Clock())));
  EXPECT_NE(LastAudit(org).find(R"("cleared": true)"), std::string::npos) << LastAudit(org);

  // A failed pass clears nothing.
  EXPECT_FALSE(Pass("job-c", [](const Context&) -> Status { return Fail("down"); }));
  // The one still open is "reaper-warn". The failed pass didn't raise it, but a pass that broke
  // off can't show that the trouble is gone.
  EXPECT_EQ(runner->openAlarms(), 1u);
  // A clean one forgets the exempt kind silently; raised again it is new.
  int64_t lines = AuditLines(org);
  ASSERT_TRUE(Pass("job-c", [](const Context&) { return Ok(); }));
  EXPECT_EQ(runner->openAlarms(), 0u);
  EXPECT_EQ(rec->Clears().size(), 1u);
  EXPECT_EQ(AuditLines(org), lines);
  ASSERT_TRUE(Pass("job-c", raise("reaper-warn")));
  // The clock stands still, so if the alarm were still open this raise would be a repeat within
  // the hour and stay unsent. A second send proves it was forgotten.
  EXPECT_EQ(rec->Of("reaper-warn").size(), 2u);

  // Held subjects stay open through a clean pass.
  ASSERT_TRUE(Pass("job-h", raise("held-kind")));
  ASSERT_TRUE(Pass("job-h", [&](const Context& c) {
    // Holds by subject: "s" is the subject the alarm was raised under, and the hold names no kind.
    runner->env().holdAlarms(c, id, "s");
    return Ok();
  }));
  EXPECT_TRUE(rec->Of("held-kind").size() == 1 && rec->Clears().size() == 1u);
  // The hold covers only the pass that asked for it, so the next clean pass without one clears the
  // alarm.
  ASSERT_TRUE(Pass("job-h", [](const Context&) { return Ok(); }));
  EXPECT_EQ(rec->Clears().back(), (Raise{org, "held-kind", "broken"}));
}

// Neither overlapping pass raises the alarm, so either would clear it if it had run alone.
TEST_F(AlarmState, OverlappingPassesClearOnlyAsTheLatestAndLastRunning) {
  OrgID org = SeedOrg();
  const OrgID id = org;
  // Opens the alarm in a pass that is over before the two overlapping ones start.
  ASSERT_TRUE(Pass("job-o", [&](const Context& c) {
    runner->env().alertAs(c, id, "overlap", "s", "m");
    return Ok();
  }));
  auto [c1, p1] = runner->startPass(ctx, "job-o");
  auto [c2, p2] = runner->startPass(ctx, "job-o");
  // The newer pass ends first: the older one is still running.
  runner->endPass(c2, "job-o", p2.n, true);
  EXPECT_EQ(runner->openAlarms(), 1u);
  // The older one ends last but is not the latest.
  runner->endPass(c1, "job-o", p1.n, true);
  EXPECT_EQ(runner->openAlarms(), 1u);
  EXPECT_TRUE(rec->Clears().empty());
}

// These are raised with the fixture's context, which carries no pass, so no job's clean run can
// clear them and age alone takes them away.
TEST_F(AlarmState, JobLessAlarmsGoSilentlyAnHourAfterTheirLastRaise) {
  runner->env().alertAs(ctx, std::nullopt, "scheduler-lock-lost", "", "conn refused");
  runner->env().alertAs(ctx, std::nullopt, "no-job-kind", "", "x");
  Advance(minutes(59));
  // A pass of an unrelated job is enough to look for expired alarms, and it fails on purpose:
  // expiry doesn't wait for a clean one. At 59 minutes both are still open.
  ASSERT_FALSE(Pass("any-job", [](const Context&) -> Status { return Fail("even unclean"); }));
  EXPECT_EQ(runner->openAlarms(), 2u);
  Advance(minutes(1));
  ASSERT_FALSE(Pass("any-job", [](const Context&) -> Status { return Fail("even unclean"); }));
  // Gone at exactly 60 minutes, so this limit is inclusive too.
  EXPECT_EQ(runner->openAlarms(), 0u);
  // Silent means that the sink hears of no clear: an hour without a raise doesn't prove that the
  // trouble has ended.
  EXPECT_TRUE(rec->Clears().empty());
}

}  // namespace runner_test
}  // namespace korvel::jobs
