/*
 * Checks the status read in two layers. The first tests call bugExit, bugShape and bugRules with
 * plain values and need no database. The last one seeds rows in two orgs under a fixed clock and
 * checks the whole answer: which days are included, the order of the reports, the shaped codes,
 * the groups and the day counters. Its rows are written straight into the tables, since it needs
 * states and creation times of its own choosing.
 */
#include "core/bugs/status.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/random.h"
#include "base/timefmt.h"
#include "core/org/test_org_fixture.h"
#include "core/service/audit.h"
#include "store/db/bugwatch.h"
#include "store/store.h"

namespace korvel::core {
namespace {

using testing::Err;

// Walks through the branches of bugExit with raw values. Several rows fit more than one branch and
// so pin the order of the checks: the first one is removed but also stopped at a fence, and must
// read "removed".
TEST(BugWatchStatusRules, ExitsFollowTheRawValues) {
  struct Case {
    std::string status, watch, reason, error;
    bool needs_person = false;
    std::string dup_of;
    // True unless a row says otherwise; the queued rows and the folded one set it to false, and
    // "folded" depends on that.
    bool issue = true;
    std::string exit;
  };
  const std::vector<Case> cases = {
      {"removed", "needs_person", "fence", "", false, "", true, "removed"},
      {"withdrawn", "pending", "", "", false, "", false, "withdrawn"},
      {"queued", "pending", "", "", false, "", false, "queued"},
      {"queued", "pending", "", "in_flight", false, "", false, "queued"},
      {"queued", "pending", "", "unknown_outcome", false, "", false, "queued"},
      {"queued", "pending", "", "scan_refused", false, "", false, "filing_refused"},
      {"queued", "pending", "", "unfileable", false, "", false, "filing_refused"},
      {"queued", "pending", "", "rate_limited", false, "", false, "filing_failing"},
      {"filed", "pending", "", "", false, "bug_X", false, "folded"},
      {"filed", "cased", "dup", "", false, "", true, "duplicate"},
      {"triaged", "cased", "", "", false, "bug_X", true, "duplicate"},
      {"filed", "pending", "", "", true, "", true, "prefilter"},
      {"filed", "pending", "", "", false, "", true, "watch_pending"},
      {"filed", "needs_person", "bad_id", "", false, "", true, "fence"},
      {"filed", "needs_person", "prefilter", "", false, "", true, "prefilter"},
      {"filed", "needs_person", "truncated", "", false, "", true, "model"},
      {"filed", "needs_person", "_odd", "", false, "", true, "needs_person"},
      {"filed", "needs_person", "", "", false, "", true, "needs_person"},
      {"filed", "dropped_edited", "", "", false, "", true, "edited"},
      {"in_fix", "cased", "", "", false, "", true, "in_fix"},
      {"fixed_beta", "cased", "", "", false, "", true, "fixed_beta"},
      {"fixed", "cased", "", "", false, "", true, "fixed"},
      {"triaged", "cased", "", "", false, "", true, "cased"},
  };
  for (const Case& c : cases) {
    // The columns not named here keep their defaults, which is enough because bugExit reads just
    // these seven.
    store::db::ListBugWatchStatusRow r{.status = c.status,
                                       .watch_state = c.watch,
                                       .watch_reason = c.reason,
                                       .last_error = c.error,
                                       .needs_person = c.needs_person,
                                       .dup_of = c.dup_of,
                                       .issue = c.issue};
    EXPECT_EQ(bugExit(r), c.exit) << c.status << " " << c.watch << " " << c.reason;
  }
}

// Covers each form with a value that fits and one that doesn't. The long codes test the limit: "a"
// plus 63 more characters stays, and one more makes it "other".
TEST(BugWatchStatusRules, ShapesAndRules) {
  // A well-formed report id for these checks: the prefix and 26 characters.
  const std::string id = "bug_" + std::string(26, 'A');
  struct Case {
    std::string in;
    BugForm form;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", BugForm::kCode, ""},
      {"invalid_answer", BugForm::kCode, "invalid_answer"},
      {"_x", BugForm::kCode, "other"},
      {"9x", BugForm::kCode, "other"},
      {"a" + std::string(63, 'b'), BugForm::kCode, "a" + std::string(63, 'b')},
      {"a" + std::string(64, 'b'), BugForm::kCode, "other"},
      {id, BugForm::kReportID, id},
      {"bug_a", BugForm::kReportID, "other"},
      {"1.4.0+build-7", BugForm::kVersion, "1.4.0+build-7"},
      {"Fixed in 1.4", BugForm::kVersion, "other"},
  };
  for (const Case& c : cases) EXPECT_EQ(bugShape(c.in, c.form), c.want) << c.in;
  // One badly formed string costs just itself, while a number in the list, an object or broken
  // JSON leaves nothing.
  EXPECT_EQ(bugRules(R"(["md_link","has space","zero_width"])"),
            (std::vector<std::string>{"md_link", "zero_width"}));
  EXPECT_TRUE(bugRules(R"(["md_link",1])").empty());
  EXPECT_TRUE(bugRules(R"({"md_link":1})").empty());
  EXPECT_TRUE(bugRules("not json").empty());
}

class BugStatus : public testing::OrgFixture {
 protected:
  // Inserts one report with the given states and creation time and returns its id. Empty reason
  // and error become NULL, and prefilter is a JSON list as text, written to the audit log and not
  // to the report's row.
  std::string Seed(std::string_view org, std::string_view at, std::string_view status,
                   std::string_view watch, std::string_view reason, std::string_view error,
                   std::string_view prefilter = "") {
    std::string id = NewID("bug");
    const std::string fp(64, 'a');
    // Rows in these two states are stored without reporter, device, title and fingerprints, so the
    // read has to cope with those columns being NULL.
    const bool gone = status == "withdrawn" || status == "removed";
    // The arguments are numbered because the fingerprint, number 7, fills two columns. The stored
    // report is set for queued rows alone.
    Sql(fmt::format(
        "INSERT INTO bug_reports (org_id, id, reporter, device_id, title, report, status, "
        "fingerprint, xorg_fingerprint, watch_state, watch_reason, last_error, created_at, "
        "removed_at) VALUES ('{0}', '{1}', {2}, {3}, {4}, {5}, '{6}', {7}, {7}, '{8}', {9}, {10}, "
        "'{11}', {12})",
        org, id, gone ? "NULL" : "'usr_1'", gone ? "NULL" : "'dev_1'", gone ? "NULL" : "'It broke'",
        status == "queued" ? "'{}'" : "NULL", status, gone ? "NULL" : "'" + fp + "'", watch,
        reason.empty() ? "NULL" : fmt::format("'{}'", reason),
        error.empty() ? "NULL" : fmt::format("'{}'", error), at,
        status == "removed" ? "now()" : "NULL"));
    if (!prefilter.empty()) {
      // The status read gets a report's rule ids from its "bug submit" audit line, so the line has
      // to carry this verb and the report's id as its subject.
      Status st = core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
        AuditJSON(ctx, tx, "user:usr_1", "bug submit", id,
                  fmt::format("{{\"prefilter\": {}}}", prefilter));
        return Ok();
      });
      EXPECT_TRUE(st) << st.error().text();
    }
    return id;
  }
};

TEST_F(BugStatus, ReadsEveryOrgSinceTheDay) {
  // One input for each way to fail: a day that isn't in the calendar, parts of the wrong width,
  // and text that is no date at all.
  for (std::string bad : {"2025-02-30", "2025-2-3", "x"})
    EXPECT_EQ(Err(BugWatchStatus(core, Context{}, bad)),
              fmt::format("refused by policy: --since \"{}\" isn't a day (YYYY-MM-DD)", bad));
  // One minute before midnight, to show that the default start comes from the UTC day and not from
  // exactly 30 times 24 hours back, which would be 2031-03-01T23:59.
  core.Now = [] { return *ParseRFC3339("2031-03-31T23:59:00Z"); };

  auto empty = BugWatchStatus(core, Context{}, "");
  ASSERT_TRUE(empty) << Err(empty);
  // Runs before anything is seeded and compares the full text, so a report or day counter left in
  // the database from 2031-03-01 on would break it. Empty lists and maps are written out, not
  // omitted.
  EXPECT_EQ(json::Marshal(*empty),
            "{\"since\":\"2031-03-01\",\"total\":0,\"exits\":{},\"counts\":[],\"reports\":[],"
            "\"intake_days\":[],\"watch_call_days\":[]}");

  OrgID a = SeedOrg(), b = SeedOrg();
  // The first intake row lies one day before the start and must be missing from the answer below.
  Sql("INSERT INTO bug_intake_days (day, accepted) VALUES ('2031-02-28', 4), ('2031-03-02', 3);"
      "INSERT INTO bug_watch_days (day, calls) VALUES ('2031-03-05', 7)");
  // One second before the start, so it must not be counted; the report seeded at midnight of
  // 2031-03-01 is the first that is.
  Seed(a, "2031-02-28T23:59:59Z", "queued", "pending", "", "");  // before the day
  std::string q = Seed(a, "2031-03-02T10:00:00Z", "queued", "pending", "", "in_flight",
                       R"(["md_link", "has space"])");
  std::string r = Seed(b, "2031-03-01T00:00:00Z", "queued", "pending", "", "scan_refused");
  std::string n = Seed(b, "2031-03-02T09:00:00Z", "filed", "needs_person", "_odd", "");
  std::string w = Seed(a, "2031-03-02T11:00:00Z", "withdrawn", "pending", "", "");

  auto got = BugWatchStatus(core, Context{}, "");
  ASSERT_TRUE(got) << Err(got);
  // Four of the five seeded reports, from both orgs together.
  EXPECT_EQ(got->total, 4);
  std::vector<std::string> order;
  for (const BugWatchReport& rep : got->reports) order.push_back(rep.id);
  std::vector<std::string> want{r};
  // These three share a day, so their order follows their ids and not the times 10:00, 09:00 and
  // 11:00. The ids are made at run time, hence the sort here.
  std::vector<std::string> day2{q, n, w};
  std::sort(day2.begin(), day2.end());
  want.insert(want.end(), day2.begin(), day2.end());
  EXPECT_EQ(order, want);
  // Gives a copy, or an empty report when the id is missing, so that a lost report shows up as a
  // failed comparison.
  auto byID = [&](const std::string& id) {
    for (const BugWatchReport& rep : got->reports)
      if (rep.id == id) return rep;
    return BugWatchReport{};
  };
  EXPECT_EQ(byID(q).exit, "queued");
  EXPECT_EQ(byID(q).prefilter, std::vector<std::string>{"md_link"});
  // The filing error is kept in the report even though its exit is plain "queued".
  EXPECT_EQ(byID(q).filing_error, "in_flight");
  EXPECT_EQ(byID(r).exit, "filing_refused");
  EXPECT_EQ(byID(r).day, "2031-03-01");
  EXPECT_EQ(byID(n).exit, "needs_person");
  // The stored "_odd" doesn't have the form of a code, so the answer shows "other" in its place,
  // while the exit above came from the raw value.
  EXPECT_EQ(byID(n).watch_reason, "other");
  EXPECT_EQ(json::Marshal(got->exits),
            "{\"filing_refused\":1,\"needs_person\":1,\"queued\":1,\"withdrawn\":1}");
  // The groups are ordered by exit, so index 2 is "queued", after "filing_refused" and
  // "needs_person". A group writes its empty watch_reason out, where a single report would leave
  // the key away.
  EXPECT_EQ(json::Marshal(got->counts[2]),
            "{\"status\":\"queued\",\"watch_state\":\"pending\",\"watch_reason\":\"\","
            "\"filing_error\":\"in_flight\",\"needs_person\":false,\"dup\":false,"
            "\"has_fixed_in\":false,\"exit\":\"queued\",\"n\":1}");
  EXPECT_EQ(json::Marshal(got->intake_days), "[{\"day\":\"2031-03-02\",\"n\":3}]");
  EXPECT_EQ(json::Marshal(got->watch_call_days), "[{\"day\":\"2031-03-05\",\"n\":7}]");
}

}  // namespace
}  // namespace korvel::core
