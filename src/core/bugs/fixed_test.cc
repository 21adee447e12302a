/*
 * Runs MarkBugFixed and ReleaseBug against a real database through the org fixture. Reports are
 * inserted directly with SQL, which puts them into states that would otherwise take filing and the
 * watch to reach. The tests then compare the answer or the full error text, the stored row and the
 * audit lines. The error texts are matched word for word, so rewording a message in the code means
 * changing it here too.
 */
#include "core/bugs/fixed.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/random.h"
#include "core/org/test_org_fixture.h"
#include "core/service/errors.h"

namespace korvel::core {
namespace {

using testing::Err;

// Seed writes a report in a chosen state and Row reads back the columns the two acts may change,
// so a test can compare a whole state as one string.
class BugFixes : public testing::OrgFixture {
 protected:
  // A report row in a status (a queued one keeps its text) and watch state.
  std::string Seed(std::string_view org, std::string_view status,
                   std::string_view watch = "pending", std::string_view reason = "",
                   bool needs_person = false, std::string_view last_error = "") {
    std::string id = NewID("bug");
    const std::string fp(64, 'a');
    // For a queued report the text "'{}'" is an argument, not part of the format string, so its
    // braces aren't expanded and reach SQL as an empty JSON object. Reason and error bring their
    // own quotes, since a quoted NULL would be stored as a word.
    Sql(fmt::format(
        "INSERT INTO bug_reports (org_id, id, reporter, device_id, title, report, status, "
        "fingerprint, xorg_fingerprint, watch_state, watch_reason, needs_person, last_error) "
        "VALUES ('{}', '{}', 'usr_1', 'dev_1', 'It broke', {}, '{}', '{}', '{}', '{}', {}, {}, "
        "{})",
        org, id, status == "queued" ? "'{}'" : "NULL", status, fp, fp, watch,
        reason.empty() ? "NULL" : fmt::format("'{}'", reason), needs_person,
        last_error.empty() ? "NULL" : fmt::format("'{}'", last_error)));
    return id;
  }
  // Gives status, fixed version, watch state, watch reason and whether the report is closed, for
  // example "fixed 1.4.0 pending - true". The nullable columns need coalesce, because joining a
  // NULL with || makes the whole string NULL.
  std::string Row(const std::string& id) {
    return Value(fmt::format(
        "SELECT status || ' ' || coalesce(fixed_in, '-') || ' ' || watch_state || ' ' || "
        "coalesce(watch_reason, '-') || ' ' || (closed_at IS NOT NULL)::text FROM bug_reports "
        "WHERE id = '{}'",
        id));
  }
};

TEST_F(BugFixes, FormsAreCheckedInOrderBeforeAnyLookup) {
  // Well formed but held by no org, so a case that gets past the form checks shows itself by "not
  // found".
  const std::string unknown = NewID("bug");
  struct Case {
    std::string id, version, stage, want;
  };
  // The second case has a bad version and a bad stage, and the version's message proves the order.
  // The last two cases pass every form check: a hyphen after '+' is no pre-release, and a
  // pre-release is allowed for a beta.
  const std::vector<Case> cases = {
      {"bug_123", "1.4.0", "beta",
       "refused by policy: \"bug_123\" isn't a bug report id (bug_ and 26 characters)"},
      {unknown, "1.4", "gamma",
       "refused by policy: \"1.4\" isn't a version (x.y.z, optionally -beta.1 or similar)"},
      {unknown, "1.4.0-", "beta",
       "refused by policy: \"1.4.0-\" isn't a version (x.y.z, optionally -beta.1 or similar)"},
      {unknown, "1.4.0-beta.1+x", "beta",
       "refused by policy: \"1.4.0-beta.1+x\" isn't a version (x.y.z, optionally -beta.1 or "
       "similar)"},
      {unknown, "1.4.0", "gamma", "refused by policy: stage \"gamma\" isn't beta or released"},
      {unknown, "1.4.0-beta.2", "released",
       "refused by policy: a released fix names a release, not the pre-release "
       "\"1.4.0-beta.2\""},
      {unknown, "1.4.0+build-7", "released",
       fmt::format("not found: no bug report \"{}\"", unknown)},
      {unknown, "1.4.0-beta.2", "beta", fmt::format("not found: no bug report \"{}\"", unknown)},
  };
  SeedOrg();
  for (const Case& c : cases)
    EXPECT_EQ(
        Err(MarkBugFixed(core, Context{}, {.id = c.id, .version = c.version, .stage = c.stage},
                         "operator:local")),
        c.want)
        << c.version << " " << c.stage;
}

TEST_F(BugFixes, BetaThenReleasedThenRepeats) {
  // An org without the report, so that the lookup has more than one org to search.
  SeedOrg();
  OrgID org = SeedOrg();
  std::string id = Seed(org, "filed"), queued = Seed(org, "queued");
  struct Step {
    std::string version, stage, want;
    bool changed;
  };
  // Only the released stage closes the report, which is the last word of each row. The fourth step
  // repeats the third and must succeed with changed false.
  const std::vector<Step> steps = {
      {"1.4.0-beta.1", "beta", "fixed_beta 1.4.0-beta.1 pending - false", true},
      {"1.4.0-beta.2", "beta", "fixed_beta 1.4.0-beta.2 pending - false", true},
      {"1.4.0", "released", "fixed 1.4.0 pending - true", true},
      {"1.4.0", "released", "fixed 1.4.0 pending - true", false},
  };
  for (const Step& s : steps) {
    auto r = MarkBugFixed(core, Context{}, {.id = id, .version = s.version, .stage = s.stage},
                          "operator:local");
    ASSERT_TRUE(r) << Err(r);
    EXPECT_EQ(*r, (BugFixed{.id = id,
                            .status = s.stage == "beta" ? "fixed_beta" : "fixed",
                            .fixed_in = s.version,
                            .changed = s.changed}));
    EXPECT_EQ(Row(id), s.want);
  }
  // Four calls but three lines, as the repeat writes none.
  EXPECT_EQ(AuditLines(org), 3);
  // The old values in the detail come from the second beta step, not from the first.
  EXPECT_EQ(LastAudit(org, "verb || ' ' || subject || ' ' || actor || ' ' || detail::text"),
            fmt::format("bug fixed {} operator:local {{\"was\": \"fixed_beta\", \"stage\": "
                        "\"released\", \"version\": \"1.4.0\", \"was_fixed_in\": "
                        "\"1.4.0-beta.2\"}}",
                        id));
  // The version differs from the recorded one, so this isn't taken for a repeat and meets the rule
  // that a released fix is final.
  EXPECT_EQ(Err(MarkBugFixed(core, Context{}, {.id = id, .version = "1.4.1", .stage = "released"},
                             "operator:local")),
            fmt::format("conflict: bug report {} is already fixed in 1.4.0", id));
  EXPECT_EQ(Err(MarkBugFixed(core, Context{}, {.id = queued, .version = "1.4.1", .stage = "beta"},
                             "operator:local")),
            fmt::format("conflict: bug report {} is queued", queued));

  // A guarded update that another writer made a no-op.
  std::string raced = Seed(org, "triaged");
  // In PostgreSQL a BEFORE UPDATE row trigger that returns NULL skips the row. The read still
  // finds a report that may be fixed, but the update counts zero rows, just as after a lost race.
  Sql("CREATE FUNCTION bug_noop() RETURNS trigger LANGUAGE plpgsql AS 'BEGIN RETURN NULL; END';"
      "CREATE TRIGGER bug_noop BEFORE UPDATE ON bug_reports FOR EACH ROW EXECUTE FUNCTION "
      "bug_noop()");
  auto r = MarkBugFixed(core, Context{}, {.id = raced, .version = "2.0.0", .stage = "beta"},
                        "operator:local");
  // Dropped before the assertion, because a failing ASSERT leaves the test at once and would leave
  // the trigger in place.
  Sql("DROP TRIGGER bug_noop ON bug_reports; DROP FUNCTION bug_noop()");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrConflict));
  EXPECT_EQ(r.error().text(),
            fmt::format("conflict: bug report {} changed meanwhile; try again", raced));
  // Still three: the call that lost the race wrote no audit line.
  EXPECT_EQ(AuditLines(org), 3);
}

TEST_F(BugFixes, ReleaseOnlyForAReasonARereadCanChange) {
  OrgID org = SeedOrg();
  std::string held = Seed(org, "filed", "needs_person", "invalid_answer");
  auto r = ReleaseBug(core, Context{}, held, "operator:local");
  ASSERT_TRUE(r) << Err(r);
  EXPECT_EQ(*r, (BugReleased{.id = held, .was = "invalid_answer"}));
  EXPECT_EQ(Row(held), "filed - pending - false");
  EXPECT_EQ(LastAudit(org), "bug release {\"was\": \"invalid_answer\"}");
  // The first release moved the watch to pending, so the same call again is a conflict and not a
  // quiet repeat as with MarkBugFixed.
  EXPECT_EQ(Err(ReleaseBug(core, Context{}, held, "operator:local")),
            fmt::format("conflict: bug report {} isn't waiting for a person (status filed, watch "
                        "pending)",
                        held));

  struct Case {
    std::string id, want;
  };
  std::string pre = Seed(org, "filed", "needs_person", "prefilter");
  // "fence" alone would allow a release; the needs_person flag is what makes this one a pre-filter
  // refusal.
  std::string flagged = Seed(org, "filed", "needs_person", "fence", true);
  std::string capped = Seed(org, "filed", "needs_person", "cap");
  // Refused at filing: still queued, with the cause in last_error and not in the watch reason.
  std::string refused = Seed(org, "queued", "pending", "", false, "scan_refused");
  const std::string by_prefilter =
      " was sent to a person by the pre-filter, which a re-read runs again; release re-reads only "
      "for a model or fence reason (letting a pre-filter hit through is the instance operator's "
      "decision)";
  const std::vector<Case> cases = {
      {pre, "refused by policy: bug report " + pre + by_prefilter},
      {flagged, "refused by policy: bug report " + flagged + by_prefilter},
      {capped, "refused by policy: bug report " + capped +
                   " waits for a person for \"cap\", which a re-read can't change; release "
                   "re-reads only for a model or fence reason"},
      {refused, "refused by policy: bug report " + refused +
                    " was refused at filing (scan_refused), never read; release re-reads only for "
                    "a model or fence reason"},
      {"bug_x", "refused by policy: \"bug_x\" isn't a bug report id (bug_ and 26 characters)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Err(ReleaseBug(core, Context{}, c.id, "operator:local")), c.want);
  // A refused release leaves the row as it was.
  EXPECT_EQ(Row(pre), "filed - needs_person prefilter false");
}

}  // namespace
}  // namespace korvel::core
