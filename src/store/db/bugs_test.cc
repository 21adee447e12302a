// The bug report statements against PostgreSQL as the control role: the
// daily counters' caps, the fingerprint search, the counts and the list, the
// conditional status changes and the table's refusals.
#include "store/db/bugs.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/bug_status.h"
#include "base/test_ids.h"
#include "store/db/audit.h"
#include "store/db/bugwatch.h"
#include "store/db/fed_testing.h"

namespace korvel::store::db {
namespace {

using namespace fedtest;

// Runs the statements against a real database: a test seeds rows with Bug, calls the typed
// functions inside InOrg, and reads the outcome back with Get or, for columns that row type lacks,
// with Value. Most of the checks are tables of named cases, and the name goes into the failure
// message. Reports are kept apart by a new org in each test, but the daily counters belong to the
// whole instance and need empty tables at the start.
const std::string kFp(64, 'a');
// Reporters and a device key of their ids' forms.
const std::string kUsr1 = "usr_00000000000000000000000001";
const std::string kUsr2 = "usr_00000000000000000000000002";
const std::string kUsr3 = "usr_00000000000000000000000003";
const std::string kDeviceKey = "kaaaaaaaaaaaaaaaaaaaaaaaaaa";

// Adds to the shared fixture one complete set of insert parameters and one way to read a report
// back.
class BugsQueryTest : public BugQueryTest {
 protected:
  // Every optional field is filled, so a test that clears a single one knows that this field
  // caused the refusal.
  InsertBugReportParams Submit(const std::string& org, const std::string& id) {
    return {ParsedOrg(org),
            id,
            ParsedPerson(kUsr1),
            ParsedKey(kDeviceKey),
            "Crash",
            {R"({"text": "x"})"},
            false,
            kFp,
            std::string(64, 'b')};
  }
  // Reads in an InOrg of its own, so call it after the block that wrote the row has ended. A
  // failed ASSERT leaves only the lambda: the failure is recorded, and the caller gets a default
  // row.
  GetBugReportRow Get(const std::string& org, const std::string& id) {
    GetBugReportRow row;
    InOrg(org, [&](Tx& tx) {
      auto r = GetBugReport(ctx, tx, {ParsedOrg(org), id});
      ASSERT_TRUE(r) << Text(r);
      row = *r;
    });
    return row;
  }
};

// AcceptBugIntake and TakeBugWatchCall share one form: an upsert that counts
// one more only below a positive cap.
TEST_F(BugsQueryTest, DailyCountersStopAtTheCap) {
  KORVEL_REQUIRE_PG();
  std::string org = NewOrg();
  // Hides the two statements' different parameter and row types behind one shape, so that the same
  // steps and expectations run against both counters.
  struct Counter {
    const char* name;
    std::function<Result<int64_t>(DBTX&, Date, int32_t)> take;
    std::function<Result<std::vector<std::pair<Date, int32_t>>>(DBTX&, Date)> list;
  };
  const Counter counters[] = {
      {"intake",
       [&](DBTX& tx, Date d, int32_t cap) {
         return AcceptBugIntake(ctx, tx, {d, cap});
       },
       [&](DBTX& tx, Date d) -> Result<std::vector<std::pair<Date, int32_t>>> {
         // The rows are turned into plain day and count pairs, which lets both counters be
         // compared with the same expected vector.
         auto rows = ListBugIntakeDays(ctx, tx, d);
         if (!rows) return Fail(rows.error());
         std::vector<std::pair<Date, int32_t>> out;
         for (const ListBugIntakeDaysRow& r : *rows) out.emplace_back(r.day, r.accepted);
         return out;
       }},
      {"watch calls",
       [&](DBTX& tx, Date d, int32_t cap) {
         return TakeBugWatchCall(ctx, tx, {d, cap});
       },
       [&](DBTX& tx, Date d) -> Result<std::vector<std::pair<Date, int32_t>>> {
         auto rows = ListBugWatchDays(ctx, tx, d);
         if (!rows) return Fail(rows.error());
         std::vector<std::pair<Date, int32_t>> out;
         for (const ListBugWatchDaysRow& r : *rows) out.emplace_back(r.day, r.calls);
         return out;
       }},
  };
  const Date d1 = Date::Of(2026, 5, 1), d2 = Date::Of(2026, 5, 2);
  struct Step {
    const char* name;
    Date day;
    int32_t cap;
    int64_t want;
  };
  // The steps build on each other and must keep this order. On d1 the first two leave no row, the
  // next two bring the count to 1 and then 2, and the last three change nothing: 2 < 2 and 2 < 1
  // are false, and cap 0 offers no row to insert. d2 starts again from nothing.
  const Step steps[] = {
      {"cap 0 on a day without a row", d1, 0, 0},
      {"negative cap", d1, -1, 0},
      {"first of the day", d1, 2, 1},
      {"second", d1, 2, 1},
      {"at the cap", d1, 2, 0},
      {"cap lowered below the count", d1, 1, 0},
      {"cap 0 on a day with a row", d1, 0, 0},
      {"next day", d2, 1, 1},
  };
  for (const Counter& c : counters) {
    // The counter tables have no org column, so a new org does not separate this test from others.
    // Rows left on or after d1 would shift every expected count.
    InInstance([&](Tx& tx) {
      auto none = c.list(tx, d1);
      ASSERT_TRUE(none) << Text(none);
      ASSERT_TRUE(none->empty()) << c.name << ": another test left rows";
    });
    for (const Step& s : steps) {
      // Each step runs in its own InOrg, so the count must carry over from one block to the next.
      InOrg(org, [&](Tx& tx) {
        auto n = c.take(tx, s.day, s.cap);
        ASSERT_TRUE(n) << c.name << ", " << s.name << ": " << Text(n);
        EXPECT_EQ(*n, s.want) << c.name << ", " << s.name;
      });
    }
    // Checks that the refused steps left the stored counts alone, and that the list includes its
    // start day and runs in day order.
    InInstance([&](Tx& tx) {
      auto all = c.list(tx, d1);
      ASSERT_TRUE(all) << Text(all);
      EXPECT_EQ(*all, (std::vector<std::pair<Date, int32_t>>{{d1, 2}, {d2, 1}})) << c.name;
      auto from2 = c.list(tx, d2);
      ASSERT_TRUE(from2) << Text(from2);
      EXPECT_EQ(*from2, (std::vector<std::pair<Date, int32_t>>{{d2, 1}})) << c.name;
    });
  }
}

// Every seeded report that must not be found would win if one condition of the search were
// dropped.
TEST_F(BugsQueryTest, FingerprintSearchFindsTheOldestOtherReportOfTheOrg) {
  KORVEL_REQUIRE_PG();
  std::string org = NewOrg();
  std::string other = NewOrg();
  // The oldest report with this fingerprint, but in another org: a search without the org
  // condition would return it.
  Bug(other, {.fingerprint = kFp, .created_at = "2026-04-01T00:00:00Z"});
  // This report and the next share created_at, so only the id decides between them. The expected
  // result relies on Bug handing out rising ids.
  std::string a = Bug(
      org,
      {.status = "filed", .fingerprint = kFp, .issue = 3, .created_at = "2026-05-01T10:00:00Z"});
  std::string b = Bug(org, {.fingerprint = kFp, .created_at = "2026-05-01T10:00:00Z"});
  // Older than both matches within the org, but with another fingerprint, so age alone must not
  // win.
  Bug(org, {.fingerprint = std::string(64, 'c'), .created_at = "2026-05-01T09:00:00Z"});
  // Stands for the report just submitted. It carries the same fingerprint, which makes the
  // exclusion of its own id matter.
  std::string n = Bug(org, {.fingerprint = kFp});
  struct Case {
    const char* name;
    std::optional<std::string> fp;
    std::string self;
    std::string want;  // empty: no rows
  };
  // With n as the searching report, a and b tie and a has the smaller id. With a searching, a is
  // left out and b comes before n. The absent fingerprint is bound as NULL and equals nothing, not
  // even another NULL.
  const Case cases[] = {
      {"ties on created_at go to the smaller id", kFp, n, a},
      {"never the report itself", kFp, a, b},
      {"an absent fingerprint", std::nullopt, n, ""},
      {"no other report", std::string(64, 'd'), n, ""},
  };
  InOrg(org, [&](Tx& tx) {
    for (const Case& c : cases) {
      auto got = FindBugByFingerprint(ctx, tx, {ParsedOrg(org), c.fp, c.self});
      if (c.want.empty()) {
        EXPECT_TRUE(NoRows(got)) << c.name << ": " << Text(got);
      } else {
        ASSERT_TRUE(got) << c.name << ": " << Text(got);
        EXPECT_EQ(*got, c.want) << c.name;
      }
    }
  });
  // Withdrawn, the older reports drop out.
  InOrg(org, [&](Tx& tx) {
    // Withdrawing both clears their fingerprints and puts them in an excluded status. Only n still
    // has the fingerprint, and it is the report being searched for.
    for (const std::string& id : {a, b}) {
      auto w = WithdrawBugReport(ctx, tx, {ParsedOrg(org), id});
      ASSERT_TRUE(w && *w == 1) << Text(w);
    }
    EXPECT_TRUE(NoRows(FindBugByFingerprint(ctx, tx, {ParsedOrg(org), kFp, n})));
  });
}

// One target with three duplicates serves all the counts and the list; two duplicates then lose
// their content, to show which queries still see them.
TEST_F(BugsQueryTest, CountsAndTheList) {
  KORVEL_REQUIRE_PG();
  std::string org = NewOrg();
  std::string target =
      Bug(org,
          {.status = "filed", .reporter = kUsr1, .issue = 1, .created_at = "2026-05-01T10:00:00Z"});
  // This duplicate and the next share created_at, which makes the list fall back on its order by
  // id.
  std::string dup1 = Bug(org, {.status = "filed",
                               .reporter = kUsr2,
                               .dup_of = target,
                               .created_at = "2026-05-01T11:00:00Z"});
  std::string dup2 = Bug(org, {.status = "filed",
                               .reporter = kUsr1,
                               .dup_of = target,
                               .created_at = "2026-05-01T11:00:00Z"});
  std::string dup3 =
      Bug(org, {.reporter = kUsr3, .dup_of = target, .created_at = "2026-05-01T12:00:00Z"});
  InOrg(org, [&](Tx& tx) {
    // After this block dup1 is still filed, dup2 is withdrawn and dup3 is removed. All three keep
    // dup_of, the column that the duplicate count reads.
    auto w = WithdrawBugReport(ctx, tx, {ParsedOrg(org), dup2});
    ASSERT_TRUE(w && *w == 1) << Text(w);
    auto r = MarkBugRemoved(ctx, tx, {ParsedOrg(org), dup3});
    ASSERT_TRUE(r && *r == 1) << Text(r);
  });
  InOrg(org, [&](Tx& tx) {
    // Withdrawn and removed duplicates still count.
    auto dups = CountBugDups(ctx, tx, {ParsedOrg(org), target});
    ASSERT_TRUE(dups) << Text(dups);
    EXPECT_EQ(*dups, 3);
    // The target's own dup_of is NULL, yet an absent argument does not match it, since NULL = NULL
    // is not true in SQL.
    auto none = CountBugDups(ctx, tx, {ParsedOrg(org), std::nullopt});
    ASSERT_TRUE(none) << Text(none);
    EXPECT_EQ(*none, 0);

    // The three duplicates, at 11:00, 11:00 and 12:00, are counted; the target at 10:00 is too
    // early.
    auto since = CountBugReportsSince(ctx, tx, {ParsedOrg(org), At("2026-05-01T11:00:00Z")});
    ASSERT_TRUE(since) << Text(since);
    EXPECT_EQ(*since, 3);  // the start is included, every status counts

    struct Case {
      const char* name;
      ListBugReportsParams p;
      std::vector<std::string> want;
    };
    // dup3 is removed and never listed. dup2 precedes dup1 because their times tie and its id is
    // larger. kUsr1 sent both target and dup2, but withdrawing dup2 cleared its reporter, so only
    // target is left for that reporter.
    const Case cases[] = {
        {"all but removed, newest first, ties by id descending",
         {ParsedOrg(org), {}, 10},
         {dup2, dup1, target}},
        {"limit", {ParsedOrg(org), {}, 1}, {dup2}},
        {"the reporter's own; a withdrawn report has none",
         {ParsedOrg(org), ParsedPerson(kUsr1), 10},
         {target}},
    };
    for (const Case& c : cases) {
      auto got = ListBugReports(ctx, tx, c.p);
      ASSERT_TRUE(got) << c.name << ": " << Text(got);
      EXPECT_EQ(IdsOf(*got), c.want) << c.name;
    }
    // The last row is the target. Its count is 3 although the list shows only two of its
    // duplicates, because the subquery does not filter by status.
    auto list = ListBugReports(ctx, tx, {ParsedOrg(org), {}, 10});
    ASSERT_TRUE(list) << Text(list);
    EXPECT_EQ(list->back().dup_count_org, 3);
    EXPECT_EQ(list->front().dup_count_org, 0);
  });

  InOrg(org, [&](Tx& tx) {
    // Inserted in the same transaction that counts it, as a transaction sees its own earlier
    // writes.
    auto line = InsertAudit(ctx, tx,
                            {org,
                             At("2026-05-01T10:00:00Z"),
                             "user:usr_1",
                             "bug submit",
                             target,
                             {"{}"},
                             std::nullopt,
                             Hash32(1)});
    ASSERT_TRUE(line) << Text(line);
    struct Count {
      const char* name;
      std::optional<std::string> org;
      Time ts;
      int64_t want;
    };
    // The audit line is at exactly 10:00:00, so that start still includes it and one second later
    // does not. The absent org uses a much earlier start, so the zero comes from the org and not
    // from the time.
    for (const Count& c : {Count{"at the start", org, At("2026-05-01T10:00:00Z"), 1},
                           Count{"after it", org, At("2026-05-01T10:00:01Z"), 0},
                           Count{"an absent org", std::nullopt, At("2026-01-01T00:00:00Z"), 0}}) {
      auto n = CountActorAuditSince(ctx, tx, {c.org, "user:usr_1", "bug submit", c.ts});
      ASSERT_TRUE(n) << Text(n);
      EXPECT_EQ(*n, c.want) << c.name;
    }
  });
}

// Checks both the returned row count and the status afterwards, since a refused change is a
// successful call that returns 0.
TEST_F(BugsQueryTest, StatusChangesNameTheirSourceStates) {
  KORVEL_REQUIRE_PG();
  std::string org = NewOrg();
  // seed is the report before the change, want the number of rows changed, and status_after what
  // must be stored whether or not the change was accepted.
  struct Case {
    const char* name;
    BugSeed seed;
    std::function<Result<int64_t>(DBTX&, const std::string& id)> run;
    int64_t want;
    const char* status_after;
  };
  // These lambdas give the statements one signature, so that the table below can name the change
  // as a value.
  auto filed = [&](DBTX& tx, const std::string& id) {
    return MarkBugFiled(ctx, tx, {ParsedOrg(org), id, 42});
  };
  auto fixed = [&](DBTX& tx, const std::string& id) {
    return MarkBugFixed(ctx, tx, {ParsedOrg(org), id, "fixed", "1.2.3"});
  };
  auto beta = [&](DBTX& tx, const std::string& id) {
    return MarkBugFixed(ctx, tx, {ParsedOrg(org), id, "fixed_beta", "1.2.3-beta"});
  };
  auto removed = [&](DBTX& tx, const std::string& id) {
    return MarkBugRemoved(ctx, tx, {ParsedOrg(org), id});
  };
  auto withdraw = [&](DBTX& tx, const std::string& id) {
    return WithdrawBugReport(ctx, tx, {ParsedOrg(org), id});
  };
  // A case with an empty seed starts from a queued report. When a source state is added to or
  // taken from a statement's WHERE, the matching line here must change with it.
  const Case cases[] = {
      {"file a queued report", {}, filed, 1, "filed"},
      {"file a withdrawn report", {.status = "withdrawn"}, filed, 0, "withdrawn"},
      {"file a filed report", {.status = "filed", .issue = 1}, filed, 0, "filed"},
      {"fix a filed report", {.status = "filed", .issue = 1}, fixed, 1, "fixed"},
      {"fix a triaged report", {.status = "triaged", .issue = 1}, fixed, 1, "fixed"},
      {"fix one in fix", {.status = "in_fix", .issue = 1}, fixed, 1, "fixed"},
      {"fix a beta fix", {.status = "fixed_beta", .issue = 1}, fixed, 1, "fixed"},
      {"beta-fix a filed report", {.status = "filed", .issue = 1}, beta, 1, "fixed_beta"},
      {"fix a fixed report", {.status = "fixed", .issue = 1}, fixed, 0, "fixed"},
      {"fix a queued report", {}, fixed, 0, "queued"},
      {"fix a withdrawn report", {.status = "withdrawn"}, beta, 0, "withdrawn"},
      {"fix a removed report", {.status = "removed"}, fixed, 0, "removed"},
      {"remove a queued report", {}, removed, 1, "removed"},
      {"remove a withdrawn report", {.status = "withdrawn"}, removed, 1, "removed"},
      {"remove a removed report", {.status = "removed"}, removed, 0, "removed"},
      {"withdraw a fixed report", {.status = "fixed", .issue = 1}, withdraw, 1, "withdrawn"},
      {"withdraw a withdrawn report", {.status = "withdrawn"}, withdraw, 0, "withdrawn"},
      {"withdraw a removed report", {.status = "removed"}, withdraw, 0, "removed"},
  };
  for (const Case& c : cases) {
    // Each case seeds its own report, so the cases do not depend on their order.
    std::string id = Bug(org, c.seed);
    InOrg(org, [&](Tx& tx) {
      auto n = c.run(tx, id);
      ASSERT_TRUE(n) << c.name << ": " << Text(n);
      EXPECT_EQ(*n, c.want) << c.name;
    });
    EXPECT_EQ(Text(Get(org, id).status), c.status_after) << c.name;
  }
}

// Covers the columns that the status changes write, clear or leave alone; the seeds fill them
// beforehand so that a clearing can be seen.
TEST_F(BugsQueryTest, WhatTheMarksWrite) {
  KORVEL_REQUIRE_PG();
  std::string org = NewOrg();
  // Queued, with an error and a retry time set, both of which filing must clear.
  std::string tx1 =
      Bug(org, {.last_error = "in_flight", .next_attempt_at = "2026-05-01T10:00:00Z"});
  std::string f1 = Bug(org, {.status = "filed", .issue = 1});
  // Already has a closing time while still a beta fix, to show that the final fix does not
  // overwrite it.
  std::string f2 =
      Bug(org, {.status = "fixed_beta", .issue = 2, .closed_at = "2026-04-01T00:00:00Z"});
  // A duplicate with an issue number and a closing time, the three values that must outlive the
  // removal.
  std::string r1 =
      Bug(org, {.status = "fixed", .issue = 3, .dup_of = f1, .closed_at = "2026-04-01T00:00:00Z"});
  Time now{};
  InOrg(org, [&](Tx& tx) {
    // PostgreSQL's now() stays the same for a whole transaction, so a time read in this block can
    // be compared for equality with the removed_at written below.
    now = TxNow(tx);
    // These asserts check that the calls succeed; the rows read back afterwards show what they
    // changed.
    ASSERT_TRUE(MarkBugFiled(ctx, tx, {ParsedOrg(org), tx1, 7}));
    ASSERT_TRUE(MarkBugFixed(ctx, tx, {ParsedOrg(org), f1, "fixed_beta", "1.0-beta"}));
    ASSERT_TRUE(MarkBugFixed(ctx, tx, {ParsedOrg(org), f2, "fixed", "1.0"}));
    ASSERT_TRUE(MarkBugRemoved(ctx, tx, {ParsedOrg(org), r1}));
  });
  GetBugReportRow filed = Get(org, tx1);
  EXPECT_EQ(filed.issue_number, 7);
  EXPECT_EQ(filed.report, std::nullopt);
  EXPECT_EQ(Value("SELECT last_error IS NULL AND next_attempt_at IS NULL FROM bug_reports WHERE "
                  "id = '" +
                  tx1 + "'"),
            "true");

  // A beta fix records its version but sets no closing time, because only 'fixed' closes a report.
  GetBugReportRow beta = Get(org, f1);
  EXPECT_EQ(beta.fixed_in, "1.0-beta");
  EXPECT_EQ(beta.closed_at, std::nullopt);
  EXPECT_EQ(Get(org, f2).closed_at, At("2026-04-01T00:00:00Z"));  // the first closing stays

  // Has no closing time yet, so coalesce falls through to now(). The update runs in a later
  // transaction, hence the second time value.
  std::string f3 = Bug(org, {.status = "in_fix", .issue = 4});
  Time now2{};
  InOrg(org, [&](Tx& tx) {
    now2 = TxNow(tx);
    ASSERT_TRUE(MarkBugFixed(ctx, tx, {ParsedOrg(org), f3, "fixed", "2.0"}));
  });
  EXPECT_EQ(Get(org, f3).closed_at, now2);

  // Removal clears what the reporter sent and keeps the links: issue number, duplicate target and
  // closing time.
  GetBugReportRow gone = Get(org, r1);
  EXPECT_EQ(gone.status, BugStatus::kRemoved);
  EXPECT_EQ(gone.removed_at, now);
  EXPECT_EQ(gone.title, std::nullopt);
  EXPECT_EQ(gone.reporter, std::nullopt);
  EXPECT_EQ(gone.device_id, std::nullopt);
  EXPECT_EQ(gone.report, std::nullopt);
  EXPECT_EQ(gone.fingerprint, std::nullopt);
  EXPECT_EQ(gone.issue_number, 3);
  EXPECT_EQ(gone.dup_of, f1);
  EXPECT_EQ(gone.closed_at, At("2026-04-01T00:00:00Z"));
}

// Starts from parameters the table accepts and spoils one thing at a time, then checks a stored
// row's defaults and that another org cannot reach it.
TEST_F(BugsQueryTest, InsertsRefusedByTheTableOrTheScope) {
  KORVEL_REQUIRE_PG();
  std::string org = NewOrg();
  std::string other = NewOrg();
  // change edits a complete set of parameters in place. sqlstate is the expected PostgreSQL error
  // code, which tells a broken check constraint (23514) from a denied privilege (42501).
  struct Case {
    const char* name;
    std::function<void(InsertBugReportParams&)> change;
    const char* sqlstate;
  };
  // The size limit counts the JSON quotes: 65534 characters and two quotes make 65536 bytes and
  // pass, while 65535 and two make 65537 and are refused.
  const Case cases[] = {
      {"complete", [](InsertBugReportParams&) {}, ""},
      {"no reporter", [](InsertBugReportParams& p) { p.reporter.reset(); }, "23514"},
      {"no device", [](InsertBugReportParams& p) { p.device_id.reset(); }, "23514"},
      {"no title", [](InsertBugReportParams& p) { p.title.reset(); }, "23514"},
      {"no fingerprint", [](InsertBugReportParams& p) { p.fingerprint.reset(); }, "23514"},
      {"no cross-org fingerprint", [](InsertBugReportParams& p) { p.xorg_fingerprint.reset(); },
       "23514"},
      {"a report of 65536 bytes",
       [](InsertBugReportParams& p) { p.report.text = '"' + std::string(65534, 'x') + '"'; }, ""},
      {"a report over 65536 bytes",
       [](InsertBugReportParams& p) { p.report.text = '"' + std::string(65535, 'x') + '"'; },
       "23514"},
      {"another org's report", [&](InsertBugReportParams& p) { p.org_id = ParsedOrg(other); },
       "42501"},
  };
  for (const Case& c : cases) {
    // A new id for every case keeps an accepted insert from getting in the way of a later one.
    InsertBugReportParams p = Submit(org, NewBugID());
    c.change(p);
    // An error aborts a PostgreSQL transaction, so each insert gets its own, and TryInOrg hands
    // the status back for comparison.
    Status st = TryInOrg(org, [&](Tx& tx) { return InsertBugReport(ctx, tx, p); });
    EXPECT_EQ(SqlState(st), c.sqlstate) << c.name << ": " << Text(st);
  }
  std::string id = NewBugID();
  InOrg(org, [&](Tx& tx) { ASSERT_TRUE(InsertBugReport(ctx, tx, Submit(org, id))); });
  GetBugReportRow row = Get(org, id);
  EXPECT_EQ(row.status, BugStatus::kQueued);
  EXPECT_EQ(row.report, json::RawJson{R"({"text": "x"})"});
  // The insert names neither column, so these are the table's defaults; watch_state must be
  // 'pending' for the watch to pick the report up once it is filed.
  EXPECT_EQ(Value("SELECT watch_state || ' ' || filing_attempts FROM bug_reports WHERE id = '" +
                  id + "'"),
            "pending 0");
  // The arguments name the owning org, so the org_id condition alone would match. It is the scope
  // of the other org that hides the row: the read finds nothing, and the update returns 0 without
  // an error.
  InOrg(other, [&](Tx& tx) {
    EXPECT_TRUE(NoRows(GetBugReport(ctx, tx, {ParsedOrg(org), id})));
    auto n = WithdrawBugReport(ctx, tx, {ParsedOrg(org), id});
    ASSERT_TRUE(n) << Text(n);
    EXPECT_EQ(*n, 0);
  });
}

}  // namespace
}  // namespace korvel::store::db
