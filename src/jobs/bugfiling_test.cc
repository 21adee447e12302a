#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/test_ids.h"
#include "bugintake/github/client.h"
#include "jobs/test_jobs_fixture.h"
#include "store/db/bugs.h"
#include "store/store.h"

namespace korvel::jobs {
namespace {

namespace db = store::db;

// Reporters and the sending device's key, of their ids' forms.
constexpr const char* kUsr1 = "usr_00000000000000000000000001";
constexpr const char* kUsr2 = "usr_00000000000000000000000002";
constexpr const char* kUsr3 = "usr_00000000000000000000000003";
constexpr const char* kDeviceKey = "kaaaaaaaaaaaaaaaaaaaaaaaaaa";
using std::chrono::hours;
using std::chrono::minutes;

Error APIErr(int status) {
  return Error::Typed(fmt::format("github: POST /x: HTTP {}", status),
                      github::APIError{.Method = "POST", .Path = "/x", .Status = status});
}
Error RateErr(Time until) {
  return Error::Typed("github: rate limited until x", github::RateLimitError{until});
}
Error CheckErr() { return Error::Typed("bugintake: bad title", github::CheckError{"bad title"}); }

// The tracker at the interface: records every call; each operation answers
// through a hook the test sets, else with the next number.
class Tracker : public BugIssues {
 public:
  std::vector<std::string> calls;
  int next = 100;
  std::function<Result<int64_t>(int)> comment;
  std::function<Result<int>()> file;
  std::function<Result<int>(std::string_view)> find;
  std::function<Result<github::Issue>(int)> issue;
  std::vector<std::string> bodies;

  Result<int64_t> Comment(const Context&, int number, std::string_view body) override {
    calls.push_back(fmt::format("comment {}", number));
    bodies.emplace_back(body);
    if (comment) return comment(number);
    return 9;
  }
  Result<int> FileIssue(const Context&, std::string_view title, std::string_view,
                        const std::vector<std::string>&) override {
    calls.push_back(fmt::format("file {}", title));
    if (file) return file();
    return ++next;
  }
  Result<int> FindFiled(const Context&, std::string_view id, Time) override {
    calls.push_back(fmt::format("find {}", id));
    if (find) return find(id);
    return 0;
  }
  Result<github::Issue> Issue(const Context&, int number) override {
    calls.push_back(fmt::format("issue {}", number));
    if (issue) return issue(number);
    return github::Issue{.Number = number, .ByApp = true};
  }
};

// The remover at the interface: records its calls; fails while `fail` is set.
class Remover : public BugRemover {
 public:
  std::vector<std::string> calls;
  std::optional<Error> fail;
  Status RemoveFiled(const Context&, std::string_view id, int number) override {
    calls.push_back(fmt::format("{} #{}", id, number));
    if (fail) return Fail(*fail);
    return Ok();
  }
};

class BugFilingTest : public testing::JobsFixture {
 protected:
  void SetUp() override {
    testing::JobsFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Deps d = TestDeps();
    d.Bugs = tracker;
    d.Remover = remover;
    runner = MakeRunner(std::move(d));
    org = SeedOrg();
    // Earlier tests' reports stay in the shared database: retired here.
    Sql("UPDATE bug_reports SET status = 'removed', removed_at = now(), report = NULL, "
        "title = NULL, reporter = NULL, device_id = NULL, fingerprint = NULL, "
        "xorg_fingerprint = NULL WHERE status <> 'removed'");
  }
  // A queued report; distinctive reports carry an error code.
  std::string Report(const std::string& o, std::string_view title, bool distinctive, char fp = 'a',
                     std::string reporter = kUsr1, char xfp = 'b') {
    std::string id = fmt::format("bug_{:026}", ++serial);
    std::string report = fmt::format(
        R"({{"title":"{}","component":"agent","fingerprint_inputs":{{"component":"agent",)"
        R"("version":"1.0","error_code":"{}","log_signature":"","local_hash":""}}}})",
        title, distinctive ? "E_TUNNEL_DOWN" : "");
    Insert(o, id, report, fp, reporter, xfp);
    return id;
  }
  void Insert(const std::string& o, const std::string& id, const std::string& report, char fp,
              std::string reporter = kUsr1, char xfp = 'b') {
    Status st = core.DB->InOrg(ctx, o, [&](store::Tx& tx) -> Status {
      return db::InsertBugReport(
          ctx, tx,
          {ParsedOrg(o), id, ParsedPerson(reporter), ParsedKey(kDeviceKey), "t",
           json::RawJson{report}, false, std::string(64, fp), std::string(64, xfp)});
    });
    ASSERT_TRUE(st) << st.error().text();
    Sql(
        fmt::format("UPDATE bug_reports SET created_at = now() + interval '{} seconds' "
                    "WHERE id = '{}'",
                    serial, id));
  }
  // The person's withdrawal, as intake makes it.
  void Withdraw(const std::string& id) {
    Status st = core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      KORVEL_TRY(db::WithdrawBugReport(ctx, tx, {tx.Org(), id}));
      return Ok();
    });
    ASSERT_TRUE(st) << st.error().text();
  }
  std::string Col(const std::string& id, std::string_view col) {
    return Value(
        fmt::format("SELECT coalesce({}::text, '-') FROM bug_reports WHERE id = '{}'", col, id));
  }
  std::string Audit(const std::string& o) {
    return LastAudit(ParsedOrg(o), "verb || ' ' || detail::text");
  }

  // A report moved to a state after filing: status, issue number (0: none),
  // dup_of and closing time as SQL.
  std::string Filed(std::string_view status, int issue, const std::string& dup_of = "",
                    std::string closed = "NULL") {
    std::string id = Report(org, "F", false);
    // A withdrawn row keeps no identity.
    std::string identity = status == "withdrawn"
                               ? ", title = NULL, reporter = NULL, device_id = NULL, "
                                 "fingerprint = NULL, xorg_fingerprint = NULL"
                               : "";
    Sql(
        fmt::format("UPDATE bug_reports SET status = '{}', report = NULL, issue_number = {}, "
                    "dup_of = {}, closed_at = {}{} WHERE id = '{}'",
                    status, issue ? std::to_string(issue) : "NULL",
                    dup_of.empty() ? "NULL" : "'" + dup_of + "'", closed, identity, id));
    return id;
  }
  std::string Removal(const std::string& id) {
    return Value(
        fmt::format("SELECT coalesce(string_agg(detail::text, ' '), '-') FROM audit "
                    "WHERE subject = '{}' AND verb = 'bug.removed'",
                    id));
  }

  std::shared_ptr<Tracker> tracker = std::make_shared<Tracker>();
  std::shared_ptr<Remover> remover = std::make_shared<Remover>();
  std::string org;
  // The suite's tests share the database: ids run on across them.
  static inline int serial = 0;
};

TEST_F(BugFilingTest, FilesFoldsAndKeepsVagueReportsApart) {
  std::string a = Report(org, "Tunnel drops", true);
  ASSERT_TRUE(jobs::BugFiling(runner->env(), ctx));
  EXPECT_EQ(tracker->calls, (std::vector<std::string>{"file " + a + ": Tunnel drops"}));
  EXPECT_EQ(Col(a, "status") + " " + Col(a, "issue_number") + " " + Col(a, "report"),
            "filed 101 -");
  EXPECT_EQ(Audit(org), R"(bug.filed {"issue": 101})");

  // The same problem from another person is a "+1" on the first issue; a
  // vague report of the same fingerprint gets its own.
  std::string b = Report(org, "Tunnel drops again", true, 'a', kUsr2);
  std::string c = Report(org, "Something", false, 'a', kUsr3);
  tracker->calls.clear();
  ASSERT_TRUE(jobs::BugFiling(runner->env(), ctx));
  EXPECT_EQ(tracker->calls, (std::vector<std::string>{"comment 101", "file " + c + ": Something"}));
  EXPECT_EQ(tracker->bodies.back(),
            "+1: the same problem was reported again in this org. Reporters in this org: 2.");
  EXPECT_EQ(Col(b, "status") + " " + Col(b, "dup_of") + " " + Col(b, "issue_number"),
            "filed " + a + " -");
  EXPECT_EQ(Col(c, "issue_number"), "102");
  EXPECT_EQ(Value(fmt::format("SELECT detail::text FROM audit WHERE subject = '{}'", b)),
            fmt::format(R"({{"issue": 101, "dup_of": "{}"}})", a));

  // A target whose issue is gone: the report gets its own issue.
  std::string d = Report(org, "Tunnel drops thrice", true);
  tracker->calls.clear();
  tracker->comment = [](int) -> Result<int64_t> { return Fail(APIErr(410)); };
  ASSERT_TRUE(jobs::BugFiling(runner->env(), ctx));
  EXPECT_EQ(tracker->calls,
            (std::vector<std::string>{"comment 101", "file " + d + ": Tunnel drops thrice"}));
  EXPECT_EQ(Col(d, "issue_number") + " " + Col(d, "dup_of"), "103 -");
}

TEST_F(BugFilingTest, HoldsReportsForAPerson) {
  std::string big = fmt::format("bug_{:026}", ++serial);
  Insert(org, big, R"({"x":")" + std::string(65500, 'a') + "\"}", 'c');
  std::string secret = fmt::format("bug_{:026}", ++serial);
  Insert(org, secret, R"({"note":"-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----"})",
         'd');
  ASSERT_TRUE(jobs::BugFiling(runner->env(), ctx));
  EXPECT_TRUE(tracker->calls.empty());
  for (const auto& [id, code, reason] :
       {std::tuple{big, "unfileable", "unfileable"}, std::tuple{secret, "scan_refused", "scan"}}) {
    EXPECT_EQ(Col(id, "status") + " " + Col(id, "last_error") + " " + Col(id, "needs_person") +
                  " " + Col(id, "filing_attempts"),
              fmt::format("queued {} true 0", code));
    EXPECT_EQ(Value(fmt::format(
                  "SELECT verb || ' ' || detail::text FROM audit WHERE subject = '{}'", id)),
              fmt::format(R"(bug.filing.refused {{"reason": "{}"}})", reason));
  }
  EXPECT_EQ(rec->Of("bug-filing-refused"),
            (std::vector<testing::Raise>{
                {ParsedOrg(org), "bug-filing-refused",
                 "bug report " + big +
                     " can't be filed (the issue body is over 65536 characters); a person looks"},
                {ParsedOrg(org), "bug-filing-refused",
                 "bug report " + secret +
                     ": the filing scan found a secret; it isn't filed and waits for a person"}}));
  // Never listed again.
  Advance(hours(48));
  ASSERT_TRUE(jobs::BugFiling(runner->env(), ctx));
  EXPECT_TRUE(tracker->calls.empty());
}

TEST_F(BugFilingTest, FailedAttemptsRecordTheirCodeAndDelay) {
  Time until = Clock() + hours(2);
  struct Case {
    std::string name;
    bool on_comment;  // a folded report whose comment fails
    Error err;
    std::string code;
    Duration wait;
  } cases[] = {
      {"file 502", false, APIErr(502), "unknown_outcome", minutes(1)},
      {"file 422", false, APIErr(422), "github_422", minutes(1)},
      {"file check", false, CheckErr(), "refused", minutes(1)},
      {"file broken", false, Error::New("connection reset"), "unknown_outcome", minutes(1)},
      {"comment 500", true, APIErr(500), "github_500", minutes(1)},
      {"comment broken", true, Error::New("connection reset"), "network", minutes(1)},
      {"rate limit", false, RateErr(until), "rate_limited", until - Clock()},
  };
  std::string target = Report(org, "Target", true, 'e');
  ASSERT_TRUE(jobs::BugFiling(runner->env(), ctx));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = Report(org, "R", c.on_comment, c.on_comment ? 'e' : 'f');
    tracker->comment = [&](int) -> Result<int64_t> { return Fail(c.err); };
    tracker->file = [&]() -> Result<int> { return Fail(c.err); };
    ASSERT_TRUE(jobs::BugFiling(runner->env(), ctx));
    EXPECT_EQ(Col(id, "last_error") + " " + Col(id, "filing_attempts"), c.code + " 1");
    EXPECT_EQ(Value(fmt::format("SELECT (next_attempt_at - '{}'::timestamptz)::text FROM "
                                "bug_reports WHERE id = '{}'",
                                FormatRFC3339(Clock()), id)),
              c.wait == minutes(1) ? "00:01:00" : "02:00:00");
    Sql(
        fmt::format("UPDATE bug_reports SET next_attempt_at = now() + interval '1 year' "
                    "WHERE id = '{}'",
                    id));
  }
  (void)target;
}

TEST_F(BugFilingTest, DelaysGrowAndTheEighthFailurePages) {
  std::string id = Report(org, "R", false);
  tracker->file = []() -> Result<int> { return Fail(APIErr(422)); };
  std::vector<std::string> waits;
  for (int n = 1; n <= 9; ++n) {
    ASSERT_TRUE(jobs::BugFiling(runner->env(), ctx));
    waits.push_back(Value(fmt::format(
        "SELECT (next_attempt_at - '{}'::timestamptz)::text FROM bug_reports WHERE id = '{}'",
        FormatRFC3339(Clock()), id)));
    EXPECT_EQ(rec->Of("bug-filing-stuck").size(), n >= 8 ? 1u : 0u) << n;
    Advance(hours(7));
  }
  EXPECT_EQ(waits,
            (std::vector<std::string>{"00:01:00", "00:04:00", "00:16:00", "01:04:00", "04:16:00",
                                      "06:00:00", "06:00:00", "06:00:00", "06:00:00"}));
  EXPECT_EQ(
      rec->Of("bug-filing-stuck")[0].msg,
      "bug report " + id + " failed to file 8 times (last: github_422); it keeps trying every 6 h");
}

TEST_F(BugFilingTest, EarlierOutcomesAndWithdrawals) {
  // An attempt cut off after the issue was made: recorded, not filed twice.
  std::string cut = Report(org, "Cut", false);
  Sql(fmt::format("UPDATE bug_reports SET last_error = 'in_flight' WHERE id = '{}'", cut));
  tracker->find = [&](std::string_view id) -> Result<int> { return id == cut ? 77 : 0; };
  ASSERT_TRUE(jobs::BugFiling(runner->env(), ctx));
  EXPECT_EQ(tracker->calls, (std::vector<std::string>{"find " + cut}));
  EXPECT_EQ(Col(cut, "status") + " " + Col(cut, "issue_number"), "filed 77");

  // Withdrawn while its issue was being filed: settled with the number.
  std::string gone = Report(org, "Gone", false);
  tracker->calls.clear();
  tracker->file = [&]() -> Result<int> {
    Withdraw(gone);
    return 55;
  };
  ASSERT_TRUE(jobs::BugFiling(runner->env(), ctx));
  EXPECT_EQ(Col(gone, "status") + " " + Col(gone, "issue_number") + " " + Col(gone, "last_error"),
            "withdrawn 55 -");
  EXPECT_EQ(Audit(org), R"(bug.filed.withdrawn {"issue": 55})");

  // Withdrawn with an unknown outcome: the next pass asks the tracker first.
  std::string lost = Report(org, "Lost", false);
  tracker->file = []() -> Result<int> { return Fail(APIErr(503)); };
  ASSERT_TRUE(jobs::BugFiling(runner->env(), ctx));
  EXPECT_EQ(Col(lost, "last_error"), "unknown_outcome");
  Withdraw(lost);
  tracker->calls.clear();
  tracker->find = [](std::string_view) -> Result<int> { return 0; };
  ASSERT_TRUE(jobs::BugFiling(runner->env(), ctx));
  EXPECT_EQ(tracker->calls, (std::vector<std::string>{"find " + lost}));
  EXPECT_EQ(Col(lost, "last_error") + " " + Col(lost, "issue_number"), "- -");
  EXPECT_EQ(Audit(org), R"(bug.filed.withdrawn {"issue": 0})");

  // A settling lookup that fails is the job's error and skips the org.
  std::string lost2 = Report(org, "Lost2", false);
  Withdraw(lost2);
  Sql(fmt::format("UPDATE bug_reports SET last_error = 'in_flight' WHERE id = '{}'", lost2));
  std::string next = Report(org, "Next", false);
  tracker->find = [](std::string_view) -> Result<int> { return Fail(APIErr(500)); };
  Status st = jobs::BugFiling(runner->env(), ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), fmt::format("org {}: bug report {} (withdrawn in flight): github: "
                                           "POST /x: HTTP 500",
                                           org, lost2));
  EXPECT_EQ(Col(next, "filing_attempts"), "0");
}

TEST_F(BugFilingTest, ARateLimitEndsThePassButCountsRefresh) {
  OrgID second = SeedOrg();
  // Two orgs with a report of the same cross-org hash; whichever org comes
  // first meets the limit and the other isn't visited.
  std::string a = Report(org, "A", false, 'a', kUsr1, '7');
  std::string b = Report(second.Text(), "B", false, 'a', kUsr1, '7');
  std::string b2 = Report(second.Text(), "B2", false, 'c', kUsr1, '7');
  std::string lone = Report(second.Text(), "L", false, 'c', kUsr1, '8');
  tracker->file = [&]() -> Result<int> { return Fail(RateErr(Clock() + hours(1))); };
  ASSERT_TRUE(jobs::BugFiling(runner->env(), ctx));
  ASSERT_EQ(tracker->calls.size(), 1u);
  EXPECT_EQ(Col(a, "filing_attempts") + Col(b, "filing_attempts") + Col(b2, "filing_attempts"),
            tracker->calls[0] == "file " + a + ": A" ? "100" : "010");
  EXPECT_EQ(Col(tracker->calls[0] == "file " + a + ": A" ? a : b, "last_error"), "rate_limited");
  EXPECT_EQ(
      Col(a, "xorg_count") + Col(b, "xorg_count") + Col(b2, "xorg_count") + Col(lone, "xorg_count"),
      "1110");
}

TEST_F(BugFilingTest, EditCheckStampsIssuesOthersTouched) {
  struct Case {
    std::string name;
    std::function<Result<github::Issue>(int)> answer;
    std::string reason;  // empty: sound
  } cases[] = {
      {"sound",
       [](int n) -> Result<github::Issue> { return github::Issue{.Number = n, .ByApp = true}; },
       ""},
      {"gone", [](int) -> Result<github::Issue> { return Fail(APIErr(404)); },
       "the issue is gone or moved"},
      {"unreadable", [](int) -> Result<github::Issue> { return Fail(APIErr(500)); },
       "its issue couldn't be read back"},
      {"not ours", [](int n) -> Result<github::Issue> { return github::Issue{.Number = n}; },
       "the issue isn't the App's"},
      {"edited",
       [](int n) -> Result<github::Issue> {
         return github::Issue{.Number = n, .ByApp = true, .EditedByOther = true};
       },
       "its body was edited by someone other than the App"},
  };
  tracker->next = 5000;  // numbers no earlier test's issue has
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec->Reset();
    std::string id = Report(org, c.name, false);
    tracker->file = nullptr;
    ASSERT_TRUE(jobs::BugFiling(runner->env(), ctx));
    std::string number = Col(id, "issue_number");
    tracker->issue = [&](int n) -> Result<github::Issue> {
      if (std::to_string(n) == number) return c.answer(n);
      return github::Issue{.Number = n, .ByApp = true};
    };
    ASSERT_TRUE(jobs::BugEditCheck(runner->env(), ctx));
    EXPECT_EQ(Col(id, "foreign_edit_at") != "-", !c.reason.empty());
    if (c.reason.empty()) {
      EXPECT_TRUE(rec->Of("bug-issue-foreign-edit").empty());
      continue;
    }
    EXPECT_EQ(rec->Of("bug-issue-foreign-edit"),
              (std::vector<testing::Raise>{
                  {ParsedOrg(org), "bug-issue-foreign-edit",
                   fmt::format("bug report {} (issue #{}): {}; the export drops it", id, number,
                               c.reason)}}));
    EXPECT_EQ(Value(fmt::format("SELECT detail::text FROM audit WHERE subject = '{}' AND verb = "
                                "'bug.issue.foreign_edit'",
                                id)),
              fmt::format(R"({{"issue": {}}})", number));
    // Stamped reports are not read again.
    tracker->calls.clear();
    tracker->issue = [](int n) -> Result<github::Issue> {
      return github::Issue{.Number = n, .ByApp = true};
    };
    ASSERT_TRUE(jobs::BugEditCheck(runner->env(), ctx));
    for (const std::string& call : tracker->calls) EXPECT_NE(call, "issue " + number);
  }
  // A rate limit ends the check without an error.
  tracker->calls.clear();
  tracker->issue = [this](int) -> Result<github::Issue> { return Fail(RateErr(Clock())); };
  ASSERT_TRUE(jobs::BugEditCheck(runner->env(), ctx));
  EXPECT_EQ(tracker->calls.size(), 1u);
}

TEST_F(BugFilingTest, RemovalScrubsWithdrawnAndRetiredReports) {
  auto at = [&](Duration ago) {
    return fmt::format("'{}'",
                       FormatRFC3339(Clock() - std::chrono::floor<std::chrono::seconds>(ago)));
  };
  std::string never = Report(org, "N", false);
  Withdraw(never);
  std::string pending = Report(org, "P", false);
  Withdraw(pending);
  Sql(fmt::format("UPDATE bug_reports SET last_error = 'in_flight' WHERE id = '{}'", pending));
  std::string recent = Filed("fixed", 61, "", at(hours(24 * 89)));
  std::string old = Filed("fixed", 62, "", at(hours(24 * 90)));
  std::string dup1 = Filed("filed", 0, old);
  std::string dup2 = Filed("withdrawn", 0, old);
  std::string kept = Filed("filed", 63);
  std::string lone = Filed("filed", 0, kept);
  Withdraw(lone);

  ASSERT_TRUE(jobs::BugRemoval(runner->env(), ctx));
  EXPECT_EQ(remover->calls, (std::vector<std::string>{old + " #62"}));
  EXPECT_EQ(Removal(never), R"({"reason": "withdrawn"})");
  EXPECT_EQ(Removal(old), R"({"issue": 62, "reason": "retention"})");
  for (const std::string& d : {dup1, dup2})
    EXPECT_EQ(Removal(d), fmt::format(R"({{"dup_of": "{}", "reason": "issue_removed"}})", old));
  EXPECT_EQ(Removal(lone), R"({"reason": "withdrawn"})");
  for (const std::string& id : {never, old, dup1, dup2, lone})
    EXPECT_EQ(Col(id, "status") + " " + Col(id, "title"), "removed -") << id;
  for (const std::string& id : {pending, recent, kept})
    EXPECT_NE(Col(id, "status"), "removed") << id;
  EXPECT_EQ(Col(kept, "status"), "filed");

  // Once settled, the withdrawn report goes; twice is audited once.
  Sql(fmt::format("UPDATE bug_reports SET last_error = NULL WHERE id = '{}'", pending));
  remover->calls.clear();
  ASSERT_TRUE(jobs::BugRemoval(runner->env(), ctx));
  EXPECT_TRUE(remover->calls.empty());
  EXPECT_EQ(Removal(pending), R"({"reason": "withdrawn"})");
  EXPECT_EQ(Removal(old), R"({"issue": 62, "reason": "retention"})");
}

TEST_F(BugFilingTest, FailingRemovalsPageOnceAndStayListed) {
  std::string a = Filed("withdrawn", 71);
  Sql(
      fmt::format("UPDATE bug_reports SET title = NULL, reporter = NULL, device_id = NULL, "
                  "fingerprint = NULL, xorg_fingerprint = NULL WHERE id = '{}'",
                  a));
  remover->fail = APIErr(404);
  for (int i = 0; i < 2; ++i) {
    Status st = jobs::BugRemoval(runner->env(), ctx);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(),
              fmt::format("org {}: bug report {}: github: POST /x: HTTP 404", org, a));
  }
  EXPECT_EQ(remover->calls, (std::vector<std::string>{a + " #71", a + " #71"}));
  EXPECT_EQ(
      rec->Of("bug-removal-failed"),
      (std::vector<testing::Raise>{
          {ParsedOrg(org), "bug-removal-failed",
           "bug report " + a +
               " couldn't be removed from GitHub; retried hourly: github: POST /x: HTTP 404"}}));
  EXPECT_EQ(Col(a, "status"), "withdrawn");

  // A rate limit ends the pass without an error.
  remover->fail = RateErr(Clock());
  ASSERT_TRUE(jobs::BugRemoval(runner->env(), ctx));
  remover->fail.reset();
  ASSERT_TRUE(jobs::BugRemoval(runner->env(), ctx));
  EXPECT_EQ(Col(a, "status"), "removed");
}

}  // namespace
}  // namespace korvel::jobs
