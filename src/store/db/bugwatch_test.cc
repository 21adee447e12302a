// The bug watch statements against PostgreSQL as the control role: the
// watch's cursor and candidates, its marks and the release, the needs-person
// backlog and the status view. The daily call cap is tested with the intake
// counter it shares its form with (bugs_test.cc).
#include "store/db/bugwatch.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/bug_status.h"
#include "base/test_ids.h"
#include "store/db/audit.h"
#include "store/db/fed_testing.h"

namespace korvel::store::db {
namespace {

using namespace fedtest;

// Runs the bug watch statements on real PostgreSQL rows and compares what they return, and what
// they leave stored, with exact expectations. A test makes a fresh org, seeds reports with Bug,
// then calls the statements with the transaction that InOrg hands to its callback. Near-miss
// seeds, alike in most columns to a row that is wanted, show which condition keeps a row out. The
// table-driven tests print the case name on failure, since one loop runs them all. The fixture
// adds nothing to BugQueryTest except the name the tests are grouped under.
class BugwatchQueryTest : public BugQueryTest {};

// b and c share the created_at of self and are still wanted, so time alone is not a strict bound.
// The wanted order c, b for that tie also relies on Bug giving a later seed the higher id.
TEST_F(BugwatchQueryTest, CandidatesAreOlderFiledReportsOfTheOrg) {
  KORVEL_REQUIRE_PG();
  std::string org = NewOrg();
  std::string other = NewOrg();
  // Issue 1 is the same for all rows made here, so org, time and status are what tell them apart.
  auto filed = [&](const std::string& o, const char* created, std::string status = "filed") {
    return Bug(o, {.status = std::move(status), .issue = 1, .created_at = created});
  };
  std::string a = filed(org, "2026-05-01T01:00:00Z");
  std::string b = filed(org, "2026-05-01T02:00:00Z", "fixed_beta");
  std::string c = filed(org, "2026-05-01T02:00:00Z", "in_fix");
  std::string self = filed(org, "2026-05-01T02:00:00Z");
  filed(org, "2026-05-01T03:00:00Z");  // newer than the report watched
  // This row differs from a in its status alone. The four seeds after it are also an hour older
  // than self, so age cannot be what leaves them out.
  filed(org, "2026-05-01T01:00:00Z", "fixed");
  Bug(org, {.status = "queued", .created_at = "2026-05-01T01:00:00Z"});
  Bug(org, {.status = "withdrawn", .created_at = "2026-05-01T01:00:00Z"});
  Bug(org, {.status = "removed", .created_at = "2026-05-01T01:00:00Z"});
  Bug(org, {.status = "triaged", .dup_of = a, .created_at = "2026-05-01T01:00:00Z"});
  // Same time, status and issue as a, in another org: if the org condition were lost, this id
  // would appear in the first case.
  filed(other, "2026-05-01T01:00:00Z");
  struct Case {
    const char* name;
    std::string id;
    int32_t limit;
    std::vector<std::string> want;
  };
  // With self as the report watched, limit 20 gives c, b, a; limit 2 cuts from the old end and
  // drops a. An unknown id gives an empty list and no error.
  const Case cases[] = {
      {"newest first, ties by id descending", self, 20, {c, b, a}},
      {"limit", self, 2, {c, b}},
      {"an unknown report", "bug_unknown", 20, {}},
  };
  // The cases only read, so they share one transaction. A failing ASSERT inside the callback
  // returns from the callback, which skips the cases after it.
  InOrg(org, [&](Tx& tx) {
    for (const Case& cs : cases) {
      auto got = ListBugWatchCandidates(ctx, tx, {ParsedOrg(org), cs.id, cs.limit});
      ASSERT_TRUE(got) << cs.name << ": " << Text(got);
      EXPECT_EQ(IdsOf(*got), cs.want) << cs.name;
    }
  });
}

// A mark takes effect on a report that is filed and still pending. On another row it succeeds with
// a count of 0 and changes nothing, so a caller has to look at the count as well as at the error.
TEST_F(BugwatchQueryTest, MarksEndTheWaitOnce) {
  KORVEL_REQUIRE_PG();
  std::string org = NewOrg();
  std::string target = Bug(org, {.status = "filed", .issue = 9});
  struct Case {
    const char* name;
    BugSeed seed;
    MarkBugWatchedParams mark;  // org and id filled in below
    int64_t want;
    const char* after;  // status, watch state, reason, dup_of
  };
  // The word "target" in the wanted text stands for the id made above, which is not known when the
  // literals are written. "cased" is the one mark here that also moves the status, from filed to
  // triaged.
  const Case cases[] = {
      {"cased",
       {.status = "filed", .issue = 1},
       {{}, "", "cased", std::nullopt, target},
       1,
       "triaged cased - target"},
      {"held",
       {.status = "filed", .issue = 1},
       {{}, "", "needs_person", "fence", std::nullopt},
       1,
       "filed needs_person fence -"},
      {"an absent duplicate clears a stored one",
       {.status = "filed", .issue = 1, .dup_of = target},
       {{}, "", "dropped_edited", "edited", std::nullopt},
       1,
       "filed dropped_edited edited -"},
      {"already watched",
       {.status = "filed", .issue = 1, .watch_state = "cased"},
       {{}, "", "needs_person", "fence", std::nullopt},
       0,
       "filed cased - -"},
      {"not filed",
       {.status = "triaged", .issue = 1},
       {{}, "", "cased", std::nullopt, target},
       0,
       "triaged pending - -"},
  };
  for (const Case& c : cases) {
    // A new report per case, because a mark that counts ends the pending state and would spoil the
    // row for the next case.
    std::string id = Bug(org, c.seed);
    // The table is const and its marks have no ids yet, so a copy is completed with the org and
    // the new report.
    MarkBugWatchedParams p = c.mark;
    p.org_id = ParsedOrg(org);
    p.id = id;
    InOrg(org, [&](Tx& tx) {
      auto n = MarkBugWatched(ctx, tx, p);
      ASSERT_TRUE(n) << c.name << ": " << Text(n);
      EXPECT_EQ(*n, c.want) << c.name;
    });
    std::string want = c.after;
    // Replaces the 6 characters of "target" with the real id: in "triaged cased - target" they
    // start at position 16. Texts without the word stay as they are.
    if (auto at = want.find("target"); at != std::string::npos) want.replace(at, 6, target);
    // In SQL, joining text with NULL gives NULL, so coalesce turns an absent reason or duplicate
    // into "-" and keeps the other columns visible.
    EXPECT_EQ(Value("SELECT status || ' ' || watch_state || ' ' || coalesce(watch_reason, '-') || "
                    "' ' || coalesce(dup_of, '-') FROM bug_reports WHERE id = '" +
                    id + "'"),
              want)
        << c.name;
    // watched_at is set exactly when the mark counted. "already watched" seeds a watch state but
    // no time, so a time found there would come from the refused mark.
    EXPECT_EQ(Value("SELECT (watched_at IS NOT NULL) FROM bug_reports WHERE id = '" + id + "'"),
              c.want ? "true" : "false")
        << c.name;
  }
}

// The release takes the reason the person read and works as a compare-and-set: it changes the row
// if that reason is still the stored one, and the hold is of a kind a person may release.
TEST_F(BugwatchQueryTest, ReleaseOnlyWhatThePersonRead) {
  KORVEL_REQUIRE_PG();
  std::string org = NewOrg();
  // Two things share a name here: the watch state "needs_person", which is the default, and the
  // separate needs_person flag, which is off unless a case sets it.
  auto held = [](std::string reason, bool needs_person = false,
                 std::string watch_state = "needs_person") -> BugSeed {
    return {.status = "filed",
            .issue = 1,
            .watch_state = std::move(watch_state),
            .watch_reason = std::move(reason),
            .needs_person = needs_person};
  };
  struct Case {
    const char* name;
    BugSeed seed;
    std::optional<std::string> read;
    int64_t want;
  };
  // The first four cases are released. "prefilter" is refused even though the reason read matches,
  // and for a stored "refusal" a read of "fence" gives 0.
  const Case cases[] = {
      {"fence", held("fence"), "fence", 1},
      {"refusal", held("refusal"), "refusal", 1},
      {"truncated", held("truncated"), "truncated", 1},
      {"invalid answer", held("invalid_answer"), "invalid_answer", 1},
      {"held for the pre-filter", held("prefilter"), "prefilter", 0},
      {"dropped", held("edited", false, "dropped_edited"), "edited", 0},
      {"the reason changed since it was read", held("refusal"), "fence", 0},
      {"an absent reason", held("fence"), std::nullopt, 0},
      {"the needs-person flag is set", held("fence", true), "fence", 0},
  };
  for (const Case& c : cases) {
    std::string id = Bug(org, c.seed);
    // Reading before, releasing and reading after in one transaction lets the two rows be compared
    // directly.
    InOrg(org, [&](Tx& tx) {
      auto before = GetBugReleasable(ctx, tx, {ParsedOrg(org), id});
      ASSERT_TRUE(before) << Text(before);
      EXPECT_EQ(before->watch_reason, c.seed.watch_reason) << c.name;
      auto n = ReleaseBugWatch(ctx, tx, {ParsedOrg(org), id, c.read});
      ASSERT_TRUE(n) << c.name << ": " << Text(n);
      EXPECT_EQ(*n, c.want) << c.name;
      auto after = GetBugReleasable(ctx, tx, {ParsedOrg(org), id});
      ASSERT_TRUE(after) << Text(after);
      // A release puts the report back to filed and pending with its reason cleared, so it waits
      // for the watch again.
      if (c.want) {
        EXPECT_EQ(*after, (GetBugReleasableRow{BugStatus::kFiled, BugWatchState::kPending,
                                               std::nullopt, std::nullopt, false}))
            << c.name;
      } else {
        // The whole row is compared, so a refused release may not leave even one column changed.
        EXPECT_EQ(*after, *before) << c.name;
      }
    });
  }
  // A single-row read of an unknown id is a no-rows error, unlike the list statement, which
  // returns an empty list.
  InOrg(org, [&](Tx& tx) {
    EXPECT_TRUE(NoRows(GetBugReleasable(ctx, tx, {ParsedOrg(org), "bug_unknown"})));
  });
}

// One set of rows feeds both queues: w1 and w2 wait for the watch, while h1, s1 and s2 wait for a
// person. Rows that belong to neither are dated before or after them, so a wrong match shifts the
// lists.
TEST_F(BugwatchQueryTest, CursorAndNeedsPersonBacklog) {
  KORVEL_REQUIRE_PG();
  std::string org = NewOrg();
  std::string w1 = Bug(org, {.status = "filed", .issue = 1, .created_at = "2026-05-01T01:00:00Z"});
  // Its needs_person flag does not take it out of the watch list, nor does it put it in the person
  // backlog.
  std::string w2 = Bug(org, {.status = "filed",
                             .issue = 2,
                             .created_at = "2026-05-01T02:00:00Z",
                             .foreign_edit_at = "2026-05-02T00:00:00Z",
                             .needs_person = true});
  Bug(org, {.status = "filed", .created_at = "2026-05-01T00:00:00Z"});  // folded: no issue
  Bug(org, {.status = "triaged", .issue = 3, .created_at = "2026-05-01T00:00:00Z"});
  // Filed with an issue like w1, but no longer pending: the watch state alone moves it from one
  // queue to the other.
  std::string h1 = Bug(org, {.status = "filed",
                             .issue = 4,
                             .created_at = "2026-05-01T03:00:00Z",
                             .watch_state = "needs_person",
                             .watch_reason = "fence"});
  std::string s1 = Bug(
      org,
      {.last_error = "scan_refused", .created_at = "2026-05-01T04:00:00Z", .needs_person = true});
  std::string s2 =
      Bug(org,
          {.last_error = "unfileable", .created_at = "2026-05-01T05:00:00Z", .needs_person = true});
  // Has an error text like s1 and s2 but no needs_person flag, so the count stays at 3.
  Bug(org, {.last_error = "in_flight", .created_at = "2026-05-01T06:00:00Z"});
  InOrg(org, [&](Tx& tx) {
    auto watch = ListBugsToWatch(ctx, tx, {ParsedOrg(org), 20});
    ASSERT_TRUE(watch) << Text(watch);
    EXPECT_EQ(*watch,
              (std::vector<ListBugsToWatchRow>{{w1, 1, false, false}, {w2, 2, true, true}}));
    // The limit keeps the oldest report, so w1 is handed out before w2.
    auto one = ListBugsToWatch(ctx, tx, {ParsedOrg(org), 1});
    ASSERT_TRUE(one) << Text(one);
    EXPECT_EQ(IdsOf(*one), std::vector<std::string>{w1});

    auto n = CountBugsNeedingPerson(ctx, tx, org);
    ASSERT_TRUE(n) << Text(n);
    EXPECT_EQ(*n, 3);
    auto ids = ListBugsNeedingPerson(ctx, tx, {ParsedOrg(org), 20});
    ASSERT_TRUE(ids) << Text(ids);
    EXPECT_EQ(*ids, (std::vector<std::string>{h1, s1, s2}));
    // Oldest first as well: limit 2 drops s2, created at 05:00. The count above takes no limit and
    // still says 3.
    auto two = ListBugsNeedingPerson(ctx, tx, {ParsedOrg(org), 2});
    ASSERT_TRUE(two) << Text(two);
    EXPECT_EQ(*two, (std::vector<std::string>{h1, s1}));
  });
}

TEST_F(BugwatchQueryTest, StatusViewListsEveryReportSinceTheDay) {
  KORVEL_REQUIRE_PG();
  std::string org = NewOrg();
  Bug(org, {.status = "filed", .issue = 1, .created_at = "2026-04-30T23:59:59Z"});  // too old
  // Created exactly at the start of the day asked for, so the bound includes its own instant; the
  // row before it, one second older, is left out.
  std::string filed = Bug(org, {.status = "fixed",
                                .issue = 2,
                                .dup_of = std::nullopt,
                                .created_at = "2026-05-01T00:00:00Z",
                                .closed_at = "2026-05-02T00:00:00Z",
                                .foreign_edit_at = "2026-05-01T12:00:00Z",
                                .watch_state = "cased",
                                .watch_reason = "case_made",
                                .filing_attempts = 1});
  std::string withdrawn = Bug(org, {.status = "withdrawn", .created_at = "2026-05-01T01:00:00Z"});
  std::string removed =
      Bug(org, {.status = "removed", .dup_of = filed, .created_at = "2026-05-01T02:00:00Z"});
  Sql("UPDATE bug_reports SET fixed_in = '1.4' WHERE id = '" + filed + "'");
  InOrg(org, [&](Tx& tx) {
    // Two lines for the same subject carry the same time, and the view must show the first one
    // inserted, ["secret", "token"], not ["later"]. The removed report gets no line.
    for (auto [subject, prefilter] : {std::pair{filed, R"({"prefilter": ["secret", "token"]})"},
                                      std::pair{filed, R"({"prefilter": ["later"]})"},
                                      std::pair{withdrawn, R"({"other": 1})"}}) {
      auto line = InsertAudit(ctx, tx,
                              {org,
                               At("2026-05-01T00:00:00Z"),
                               "user:usr_1",
                               "bug submit",
                               subject,
                               {prefilter},
                               std::nullopt,
                               Hash32(1)});
      ASSERT_TRUE(line) << Text(line);
    }
    auto rows = ListBugWatchStatus(ctx, tx, {ParsedOrg(org), At("2026-05-01T00:00:00Z")});
    ASSERT_TRUE(rows) << Text(rows);
    // Withdrawn and removed reports are listed too, oldest first. ASSERT is needed because the
    // checks below index three rows.
    ASSERT_EQ(IdsOf(*rows), (std::vector<std::string>{filed, withdrawn, removed}));
    EXPECT_EQ((*rows)[0], (ListBugWatchStatusRow{filed, At("2026-05-01T00:00:00Z"), "fixed",
                                                 "cased", "case_made", "", 1, false, "", "1.4",
                                                 true, true, R"(["secret", "token"])"}));
    // Absent values read as empty text; a line without the member, or no
    // line at all, reads as an empty list.
    EXPECT_EQ((*rows)[1],
              (ListBugWatchStatusRow{withdrawn, At("2026-05-01T01:00:00Z"), "withdrawn", "pending",
                                     "", "", 0, false, "", "", false, false, "[]"}));
    EXPECT_EQ((*rows)[2].dup_of, filed);
    EXPECT_EQ((*rows)[2].prefilter, "[]");
  });
}

}  // namespace
}  // namespace korvel::store::db
