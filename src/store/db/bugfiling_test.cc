// The bug filing and removal statements against PostgreSQL as the control
// role: which reports are due, the compare-and-set claim, the duplicate
// target and reporter count, the settling of withdrawn filings and the
// removal list.
#include "store/db/bugfiling.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/test_ids.h"
#include "store/db/bugremoval.h"
#include "store/db/bugs.h"
#include "store/db/fed_testing.h"

namespace korvel::store::db {
namespace {

using namespace fedtest;

// Seeds bug_reports rows through the fixture's Bug helper, runs the typed statements inside InOrg,
// and reads columns back with Value where no statement returns them. Each test makes its own org,
// so the exact lists and counts it expects hold only its own rows. Most rows that must stay out
// differ from a listed one in a single column or by one second, so a dropped condition in the SQL
// shows up as an extra id. Within a test the order of calls matters, because later expectations
// build on rows that earlier statements changed. This fingerprint is shared by the reports that
// must match each other.
const std::string kFilingFp(64, 'a');

class BugfilingQueryTest : public BugQueryTest {};

// The created_at values rise in the order the ids are expected, since the list is sorted by that
// column.
TEST_F(BugfilingQueryTest, DueReports) {
  KORVEL_REQUIRE_PG();
  std::string org = NewOrg();
  const char* now = "2026-05-01T12:00:00Z";
  std::string fresh = Bug(org, {.created_at = "2026-05-01T01:00:00Z"});
  std::string past =
      Bug(org, {.next_attempt_at = "2026-05-01T11:00:00Z", .created_at = "2026-05-01T02:00:00Z"});
  // A next attempt exactly at now is due, because the comparison is <=; the row after it, one
  // second later, is not.
  std::string at_now = Bug(
      org,
      {.last_error = "rate_limited", .next_attempt_at = now, .created_at = "2026-05-01T03:00:00Z"});
  Bug(org, {.next_attempt_at = "2026-05-01T12:00:01Z", .created_at = "2026-05-01T04:00:00Z"});
  // A claim whose retry time has passed without an outcome must be offered again.
  std::string stale = Bug(org, {.last_error = "in_flight",
                                .next_attempt_at = "2026-05-01T11:59:00Z",
                                .created_at = "2026-05-01T05:00:00Z"});
  // Without a next attempt time this row would count as due, so only its last_error keeps it out.
  // The "unfileable" row below shows the same with a time already past.
  Bug(org, {.last_error = "scan_refused", .created_at = "2026-05-01T06:00:00Z"});
  Bug(org, {.last_error = "unfileable",
            .next_attempt_at = "2026-05-01T00:00:00Z",
            .created_at = "2026-05-01T07:00:00Z"});
  // Older than every other row, so it would head the list if the status condition were lost.
  Bug(org, {.status = "filed", .issue = 1, .created_at = "2026-05-01T00:00:00Z"});
  struct Case {
    const char* name;
    std::optional<Time> now;
    int32_t limit;
    std::vector<std::string> want;
  };
  // In the last case past, at_now and stale drop out because a NULL now makes their time
  // comparison unknown; fresh stays because it has no next attempt time.
  const Case cases[] = {
      {"due by now, oldest first", At(now), 20, {fresh, past, at_now, stale}},
      {"limit", At(now), 2, {fresh, past}},
      {"an absent time lists only reports never tried", std::nullopt, 20, {fresh}},
  };
  InOrg(org, [&](Tx& tx) {
    for (const Case& c : cases) {
      auto got = ListBugsToFile(ctx, tx, {ParsedOrg(org), c.now, c.limit});
      ASSERT_TRUE(got) << c.name << ": " << Text(got);
      EXPECT_EQ(IdsOf(*got), c.want) << c.name;
    }
  });
}

TEST_F(BugfilingQueryTest, ClaimIsACompareAndSetOnTheAttemptCount) {
  KORVEL_REQUIRE_PG();
  std::string org = NewOrg();
  std::string id = Bug(org, {.filing_attempts = 2});
  std::string filed = Bug(org, {.status = "filed", .issue = 1, .filing_attempts = 2});
  Time next = At("2026-05-01T12:05:00Z");
  struct Step {
    const char* name;
    std::string id;
    int32_t attempts;
    int64_t want;
  };
  // The steps share one row and must run in this order: the second moves the count from 2 to 3,
  // which is why the third, again passing 2, changes nothing.
  const Step steps[] = {
      {"a stale count", id, 1, 0},
      {"the count as read", id, 2, 1},
      {"the same count again", id, 2, 0},
      {"a report no longer queued", filed, 2, 0},
  };
  for (const Step& s : steps) {
    // An ASSERT inside the lambda leaves only the lambda, so a failed step is recorded and the
    // loop goes on to the next.
    InOrg(org, [&](Tx& tx) {
      auto n = ClaimBugFiling(ctx, tx, {ParsedOrg(org), s.id, next, s.attempts});
      ASSERT_TRUE(n) << s.name << ": " << Text(n);
      EXPECT_EQ(*n, s.want) << s.name;
    });
  }
  InOrg(org, [&](Tx& tx) {
    // The claim moved next_attempt_at to next, so asking with that same instant is the earliest
    // time at which the report is listed again.
    auto due = ListBugsToFile(ctx, tx, {ParsedOrg(org), next, 20});
    ASSERT_TRUE(due) << Text(due);
    ASSERT_EQ(due->size(), 1u);
    // Seeded with 2 and claimed successfully once, so 3; the refused claims added nothing.
    EXPECT_EQ((*due)[0].filing_attempts, 3);
    EXPECT_EQ((*due)[0].last_error, "in_flight");
    EXPECT_EQ((*due)[0].reporter, "usr_1");
    EXPECT_EQ((*due)[0].fingerprint, std::string(64, '1'));

    // A failure keeps the report queued; a refusal takes it off the list.
    ASSERT_TRUE(FailBugFiling(
        ctx, tx, {ParsedOrg(org), id, "unknown_outcome", next + std::chrono::hours(1)}));
    // The failure pushed the next attempt one hour past next, so the query time moves with it.
    due = ListBugsToFile(ctx, tx, {ParsedOrg(org), next + std::chrono::hours(1), 20});
    ASSERT_TRUE(due) << Text(due);
    EXPECT_EQ(IdsOf(*due), std::vector<std::string>{id});
    ASSERT_TRUE(RefuseBugFiling(ctx, tx, {ParsedOrg(org), id, "scan_refused"}));
    // A hundred hours on, the report is still absent: a refusal does not wear off with time as a
    // failure does.
    due = ListBugsToFile(ctx, tx, {ParsedOrg(org), next + std::chrono::hours(100), 20});
    ASSERT_TRUE(due) << Text(due);
    EXPECT_TRUE(due->empty());
    // Neither touches a report that left "queued".
    ASSERT_TRUE(RefuseBugFiling(ctx, tx, {ParsedOrg(org), filed, "unfileable"}));
    ASSERT_TRUE(FailBugFiling(ctx, tx, {ParsedOrg(org), filed, "boom", next}));
  });
  // The refusal set needs_person and cleared the time, shown as '-'. In the filed row checked
  // next, neither the refusal nor the failure left a trace.
  EXPECT_EQ(Value("SELECT needs_person || ' ' || coalesce(next_attempt_at::text, '-') || ' ' || "
                  "last_error FROM bug_reports WHERE id = '" +
                  id + "'"),
            "true - scan_refused");
  EXPECT_EQ(Value("SELECT needs_person || ' ' || coalesce(last_error, '-') FROM bug_reports WHERE "
                  "id = '" +
                  filed + "'"),
            "false -");
}

TEST_F(BugfilingQueryTest, DuplicateTargetAndReporters) {
  KORVEL_REQUIRE_PG();
  std::string org = NewOrg();
  // Every seeded report carries the same fingerprint, so status, issue, dup_of, age and id alone
  // decide which one is the target. The default reporter usr_9 is shared on purpose: several of
  // its reports count as one person.
  auto seed = [&](std::string status, std::optional<int> issue, std::string created,
                  std::optional<std::string> dup_of = std::nullopt,
                  std::string reporter = "usr_9") {
    return Bug(org, {.status = std::move(status),
                     .reporter = std::move(reporter),
                     .fingerprint = kFilingFp,
                     .issue = issue,
                     .dup_of = std::move(dup_of),
                     .created_at = std::move(created)});
  };
  // Older candidates that never qualify.
  seed("fixed", 1, "2026-05-01T01:00:00Z");
  // This row and the next lack an issue number, so there is no issue that a duplicate could be
  // folded into.
  seed("queued", std::nullopt, "2026-05-01T01:00:00Z");
  seed("filed", std::nullopt, "2026-05-01T01:00:00Z");
  // a and b have the same created_at, so the id decides between them; the expectations below need
  // a's id to sort first.
  std::string a = seed("triaged", 2, "2026-05-01T02:00:00Z", std::nullopt, "usr_1");
  std::string b = seed("in_fix", 3, "2026-05-01T02:00:00Z");
  // Created before a and with an issue of its own, so it would be chosen if duplicates were not
  // excluded.
  seed("filed", 4, "2026-05-01T01:30:00Z", a);  // a duplicate
  std::string n = seed("queued", std::nullopt, "2026-05-01T05:00:00Z");

  InOrg(org, [&](Tx& tx) {
    auto t = FindBugDupTarget(ctx, tx, {ParsedOrg(org), kFilingFp, n});
    ASSERT_TRUE(t) << Text(t);
    EXPECT_EQ(*t, (FindBugDupTargetRow{a, 2}));
    // Passing a as the report being filed excludes it from its own search, and b is next in line.
    auto self = FindBugDupTarget(ctx, tx, {ParsedOrg(org), kFilingFp, a});
    ASSERT_TRUE(self) << Text(self);
    EXPECT_EQ(self->id, b);
    // The absent fingerprint becomes SQL NULL, which matches no row, not even one whose
    // fingerprint is NULL too.
    EXPECT_TRUE(NoRows(FindBugDupTarget(ctx, tx, {ParsedOrg(org), std::nullopt, n})));
  });

  std::string d1 = seed("filed", std::nullopt, "2026-05-01T03:00:00Z", a, "usr_2");
  std::string d2 = seed("filed", std::nullopt, "2026-05-01T03:00:00Z", a, "usr_3");
  InOrg(org, [&](Tx& tx) {
    // Withdrawing d2 takes usr_3 out of the stored group, leaving usr_1, usr_9 and usr_2.
    auto w = WithdrawBugReport(ctx, tx, {ParsedOrg(org), d2});
    ASSERT_TRUE(w && *w == 1) << Text(w);
    struct Case {
      const char* name;
      std::string target;
      const char* reporter;
      int32_t want;
    };
    // a: usr_1, its duplicates usr_9 (filed), usr_2, and usr_3 withdrawn.
    for (const Case& c :
         {Case{"a new reporter", a, "usr_7", 4}, Case{"the target's own reporter", a, "usr_1", 3},
          Case{"a duplicate's reporter", a, "usr_2", 3},
          Case{"a withdrawn duplicate's reporter is not among them", a, "usr_3", 4},
          Case{"an unknown target", "bug_none", "usr_1", 1}}) {
      // The three stored reporters plus usr_7 make 4, while usr_1 or usr_2 merge into the three.
      // usr_3 counts as new again and gives 4. For the unknown target only the passed reporter is
      // left, hence 1.
      auto got = CountBugReporters(ctx, tx, {ParsedOrg(org), c.target, c.reporter});
      ASSERT_TRUE(got) << c.name << ": " << Text(got);
      EXPECT_EQ(*got, c.want) << c.name;
    }
    auto folded = MarkBugFolded(ctx, tx, {ParsedOrg(org), n, a});
    ASSERT_TRUE(folded) << Text(folded);
    EXPECT_EQ(*folded, 1);
    // The first call moved n out of "queued", so repeating it matches no row and the fold cannot
    // be applied twice.
    auto again = MarkBugFolded(ctx, tx, {ParsedOrg(org), n, a});
    ASSERT_TRUE(again) << Text(again);
    EXPECT_EQ(*again, 0);
  });
  // A folded report becomes "filed" with no issue number of its own, and its report document is
  // dropped.
  EXPECT_EQ(Value("SELECT status || ' ' || dup_of || ' ' || (issue_number IS NULL) || ' ' || "
                  "(report IS NULL) FROM bug_reports WHERE id = '" +
                  n + "'"),
            "filed " + a + " true true");
}

TEST_F(BugfilingQueryTest, WithdrawnFilingsAreSettledBeforeRemoval) {
  KORVEL_REQUIRE_PG();
  std::string org = NewOrg();
  std::string flight =
      Bug(org,
          {.status = "withdrawn", .last_error = "in_flight", .created_at = "2026-05-01T01:00:00Z"});
  std::string unknown = Bug(org, {.status = "withdrawn",
                                  .last_error = "unknown_outcome",
                                  .created_at = "2026-05-01T02:00:00Z"});
  std::string plain = Bug(org, {.status = "withdrawn", .created_at = "2026-05-01T03:00:00Z"});
  // Also marked "in_flight", but its issue number is already known, so it needs no settling and
  // can be removed at once.
  std::string with_issue = Bug(org, {.status = "withdrawn",
                                     .issue = 8,
                                     .last_error = "in_flight",
                                     .created_at = "2026-05-01T04:00:00Z"});
  // Closed exactly at the cut-off and therefore included; the next row closed one second later and
  // is not.
  std::string closed_old = Bug(org, {.status = "fixed",
                                     .issue = 9,
                                     .created_at = "2026-04-01T00:00:00Z",
                                     .closed_at = "2026-04-02T00:00:00Z"});
  Bug(org, {.status = "fixed",
            .issue = 10,
            .created_at = "2026-04-01T00:00:01Z",
            .closed_at = "2026-04-02T00:00:01Z"});
  // Older than the cut-off by creation but never closed, so age alone does not make a report
  // removable.
  Bug(org, {.status = "filed", .issue = 11, .created_at = "2026-03-01T00:00:00Z"});
  Bug(org, {.status = "removed", .created_at = "2026-03-01T00:00:00Z"});
  std::string queued = Bug(org, {});

  Time cut = At("2026-04-02T00:00:00Z");
  // If the query fails, the ASSERT leaves the inner lambda and ids stays empty, so the caller's
  // comparison fails as well.
  auto removable = [&](std::optional<Time> cutoff, int32_t limit) {
    std::vector<std::string> ids;
    InOrg(org, [&](Tx& tx) {
      auto got = ListBugsToRemove(ctx, tx, {ParsedOrg(org), cutoff, limit});
      ASSERT_TRUE(got) << Text(got);
      ids = IdsOf(*got);
    });
    return ids;
  };
  // flight and unknown are withheld although withdrawn, because an issue may exist that nobody has
  // recorded yet. closed_old leads, having been created in April.
  EXPECT_EQ(removable(cut, 50), (std::vector<std::string>{closed_old, plain, with_issue}));
  EXPECT_EQ(removable(cut, 1), (std::vector<std::string>{closed_old}));
  // Without a cut-off the closed_at comparison is never true, so closed_old drops out and the
  // withdrawn reports remain.
  EXPECT_EQ(removable(std::nullopt, 50), (std::vector<std::string>{plain, with_issue}));

  InOrg(org, [&](Tx& tx) {
    auto list = ListBugsWithdrawnInFlight(ctx, tx, ParsedOrg(org));
    ASSERT_TRUE(list) << Text(list);
    EXPECT_EQ(IdsOf(*list), (std::vector<std::string>{flight, unknown}));
    struct Case {
      const char* name;
      std::string id;
      int32_t issue;
      int64_t want;
    };
    // 12 is stored for flight, 0 leaves unknown without an issue, and -1 leaves the 8 of
    // with_issue in place. Each of these still counts as one changed row; the queued report fails
    // the status condition and gives 0.
    for (const Case& c : {Case{"an issue found", flight, 12, 1}, Case{"none found", unknown, 0, 1},
                          Case{"a negative number keeps the stored one", with_issue, -1, 1},
                          Case{"a report not withdrawn", queued, 5, 0}}) {
      auto n = SettleBugWithdrawn(ctx, tx, {ParsedOrg(org), c.id, c.issue});
      ASSERT_TRUE(n) << c.name << ": " << Text(n);
      EXPECT_EQ(*n, c.want) << c.name;
    }
    list = ListBugsWithdrawnInFlight(ctx, tx, ParsedOrg(org));
    ASSERT_TRUE(list) << Text(list);
    EXPECT_TRUE(list->empty());
  });
  // One issue:error pair per withdrawn report, oldest first: flight, unknown, plain, with_issue.
  // Every error reads '-', since settling clears it whether or not an issue was found.
  EXPECT_EQ(Value("SELECT string_agg(coalesce(issue_number::text, '-') || ':' || "
                  "coalesce(last_error, '-'), ' ' ORDER BY created_at) FROM bug_reports WHERE "
                  "status = 'withdrawn' AND org_id = '" +
                  org + "'"),
            "12:- -:- -:- 8:-");
  // With their errors cleared, flight and unknown are now removable too, which is the order the
  // two jobs depend on.
  EXPECT_EQ(removable(std::nullopt, 50),
            (std::vector<std::string>{flight, unknown, plain, with_issue}));
}

TEST_F(BugfilingQueryTest, DuplicatesOfARemovedIssue) {
  KORVEL_REQUIRE_PG();
  std::string org = NewOrg();
  std::string target = Bug(org, {.status = "fixed", .issue = 1});
  std::string d1 =
      Bug(org, {.status = "filed", .dup_of = target, .created_at = "2026-05-01T02:00:00Z"});
  // Withdrawn but still listed, since only "removed" duplicates are left out; created an hour
  // before d1, so it comes first.
  std::string d2 =
      Bug(org, {.status = "withdrawn", .dup_of = target, .created_at = "2026-05-01T01:00:00Z"});
  Bug(org, {.status = "removed", .dup_of = target});
  InOrg(org, [&](Tx& tx) {
    auto dups = ListBugDupsOf(ctx, tx, {ParsedOrg(org), target});
    ASSERT_TRUE(dups) << Text(dups);
    EXPECT_EQ(*dups, (std::vector<std::string>{d2, d1}));
    // An absent target must not match reports whose dup_of is NULL, such as the target itself.
    auto none = ListBugDupsOf(ctx, tx, {ParsedOrg(org), std::nullopt});
    ASSERT_TRUE(none) << Text(none);
    EXPECT_TRUE(none->empty());
  });
}

TEST_F(BugfilingQueryTest, EditMarksAndCrossOrgCounts) {
  KORVEL_REQUIRE_PG();
  std::string org = NewOrg();
  std::string a = Bug(org, {.status = "filed", .issue = 1, .created_at = "2026-05-01T01:00:00Z"});
  std::string b = Bug(org, {.status = "fixed",
                            .issue = 2,
                            .created_at = "2026-05-01T02:00:00Z",
                            .closed_at = "2026-05-02T00:00:00Z"});
  // This row and the next three each miss one condition of the edit check: not a duplicate, has an
  // issue, not withdrawn, not yet marked.
  Bug(org, {.status = "filed", .issue = 3, .dup_of = a});
  Bug(org, {.status = "filed"});
  Bug(org, {.status = "withdrawn", .issue = 4});
  Bug(org, {.status = "filed", .issue = 5, .foreign_edit_at = "2026-05-01T00:00:00Z"});
  InOrg(org, [&](Tx& tx) {
    auto list = ListBugsToEditCheck(ctx, tx, org);
    ASSERT_TRUE(list) << Text(list);
    EXPECT_EQ(*list, (std::vector<ListBugsToEditCheckRow>{{a, 1}, {b, 2}}));
    Time seen = At("2026-05-03T00:00:00Z");
    auto first = MarkBugForeignEdit(ctx, tx, {ParsedOrg(org), a, seen});
    ASSERT_TRUE(first) << Text(first);
    EXPECT_EQ(*first, 1);
    // Only an unset foreign_edit_at is written, so the time of the first sighting is kept.
    auto second = MarkBugForeignEdit(ctx, tx, {ParsedOrg(org), a, seen + std::chrono::hours(1)});
    ASSERT_TRUE(second) << Text(second);
    EXPECT_EQ(*second, 0);

    auto xorg = ListBugXorg(ctx, tx, org);
    ASSERT_TRUE(xorg) << Text(xorg);
    EXPECT_EQ(xorg->size(), 5u);  // every live report; the withdrawn one has no fingerprint
    EXPECT_EQ((*xorg)[0].xorg_fingerprint, std::string(64, 'e'));
  });
  // An unchanged count writes nothing, so the update time stays.
  std::string before = Value("SELECT updated_at FROM bug_reports WHERE id = '" + b + "'");
  // The stored count is already 0 here, so the statement's <> condition matches no row.
  InOrg(org, [&](Tx& tx) { ASSERT_TRUE(SetBugXorgCount(ctx, tx, {ParsedOrg(org), b, 0})); });
  EXPECT_EQ(Value("SELECT updated_at FROM bug_reports WHERE id = '" + b + "'"), before);
  InOrg(org, [&](Tx& tx) { ASSERT_TRUE(SetBugXorgCount(ctx, tx, {ParsedOrg(org), b, 2})); });
  EXPECT_EQ(Value("SELECT xorg_count FROM bug_reports WHERE id = '" + b + "'"), "2");
  // SetBugXorgCount does not name updated_at, so the new value comes from the table itself
  // whenever a row is really written.
  EXPECT_NE(Value("SELECT updated_at FROM bug_reports WHERE id = '" + b + "'"), before);
}

}  // namespace
}  // namespace korvel::store::db
