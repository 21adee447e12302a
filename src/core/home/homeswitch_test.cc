// The instance's home switches and the source reader on the suite's
// database: the audit lines they leave, the events they send, the row lock
// between two switches, and the reader's one read per 15 s.
#include "core/home/homeswitch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/log.h"
#include "base/test_ids.h"
#include "core/home/homesource.h"
#include "core/identity/carried.h"
#include "core/identity/test_home_fixture.h"
#include "core/org/homenotice.h"
#include "core/ports/home_federation.h"
#include "core/ports/testing/integrations.h"
#include "store/conn.h"
#include "store/store.h"

namespace korvel::core {
namespace {

using testing::Err;

// The build handed to the switches. It counts as cleanly audited only once Row has put the same
// text into home_audit_clean.
constexpr std::string_view kSwitchBuild = "9.9.9-test";

// SetUp rewrites the one instance row, so each test starts from source "db", no clean build and
// old clients served. There is no teardown here; some tests write the row back as their last step.
class HomeSwitchTest : public testing::HomeFixture {
 protected:
  void SetUp() override {
    HomeFixture::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function. Without this
    // check the lines below would go on to use a database and core that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    Row("db", "", "serve");
    // Keeps each event as its name, a space and its JSON. The properties sit in a std::map, so
    // their keys come out sorted and a test can compare the whole string.
    ports::testing::FakeIntegrations(core).Report =
        [this](std::string_view event, const std::map<std::string, std::string>& props) {
          events.push_back(std::string(event) + " " + json::Marshal(props));
        };
  }
  // The instance row as given (the suite shares it).
  void Row(std::string_view source, std::string_view clean, std::string_view old) {
    // An upsert, so it works on the existing row and also after NoInstanceRow has deleted it. On
    // an existing row only these three columns change; controller_id stays.
    Sql(fmt::format(
        "INSERT INTO instance (controller_id, home_approval_source, home_audit_clean, "
        "home_old_clients) VALUES ('ctl_test1', '{0}', '{1}', '{2}') ON CONFLICT (singleton) DO "
        "UPDATE SET home_approval_source = '{0}', home_audit_clean = '{1}', home_old_clients = "
        "'{2}'",
        source, clean, old));
  }
  // The instance lines written since the mark, as "actor verb subject detail".
  std::vector<std::string> LinesSince(int64_t mark) {
    std::vector<std::string> out;
    // Instance lines are the ones without an org. They come back as one text value, oldest first,
    // and as an empty string when there are none.
    std::string all = Value(fmt::format(
        "SELECT coalesce(string_agg(actor || ' ' || verb || ' ' || subject || ' ' || detail::text, "
        "E'\\n' ORDER BY id), '') FROM audit WHERE org_id IS NULL AND id > {}",
        mark));
    // Splits at line breaks. For "a\nbc" the first round takes "a" and moves to 2; the second
    // finds no break, takes "bc" and sets at to npos, which ends the loop. The empty check keeps
    // no lines from becoming one empty line.
    for (size_t at = 0; !all.empty() && at != std::string::npos;) {
      size_t nl = all.find('\n', at);
      out.push_back(all.substr(at, nl == std::string::npos ? nl : nl - at));
      at = nl == std::string::npos ? nl : nl + 1;
    }
    return out;
  }
  // The highest audit id so far, over org and instance lines alike, or 0 on an empty table.
  // LinesSince takes ids strictly above it.
  int64_t Mark() { return std::stoll(Value("SELECT coalesce(max(id), 0) FROM audit")); }
  std::vector<std::string> events;
};

TEST_F(HomeSwitchTest, SourceReadsSetsAndRefuses) {
  // A read: the row, what decides, no line and no event.
  int64_t mark = Mark();
  Result<HomeSourceState> st = HomeSourceAs(core, ctx, kSwitchBuild, "", "operator:local");
  ASSERT_TRUE(st) << st.error().text();
  // There is no "set" key: a read leaves it empty and kJsonOmitEmpty drops it. The empty
  // audit_clean isn't in that list and stays.
  EXPECT_EQ(
      json::Marshal(*st),
      R"({"build":"9.9.9-test","home_approval_source":"db","audit_clean":"","deciding":"db"})");
  EXPECT_TRUE(LinesSince(mark).empty());
  EXPECT_TRUE(events.empty());

  // "signed" before any clean audit: refused, its line committed, reported.
  st = HomeSourceAs(core, ctx, kSwitchBuild, "signed", "operator:local");
  ASSERT_FALSE(st);
  std::string refusal =
      "refused by policy: home_approval_source signed needs a clean home-approval audit on this "
      "build first: the audit last ran clean on \"\", this control runs \"9.9.9-test\" (run "
      "home-approval-audit on it first)";
  EXPECT_EQ(st.error().text(), refusal);
  EXPECT_TRUE(Is(st.error(), kErrRefused));
  // The refusal must leave the column alone and still commit its audit line, so rolling back the
  // whole switch would not pass here.
  EXPECT_EQ(Value("SELECT home_approval_source FROM instance"), "db");
  ASSERT_EQ(LinesSince(mark).size(), 1u);
  // Only the start is compared, because the detail goes on with more fields after "to".
  EXPECT_TRUE(LinesSince(mark)[0].starts_with(
      "operator:local home-approval.source.refused signed {\"to\": \"signed\","))
      << LinesSince(mark)[0];
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0],
            R"(korvel.report.control.home-source {"audit_clean":"","build":"9.9.9-test",)"
            R"("deciding":"db","home_approval_source":"db","refused":"true","to":"signed"})");

  // "db" needs no audit.
  st = HomeSourceAs(core, ctx, kSwitchBuild, "db", "operator:local");
  // home_audit_clean is still empty here, so this passes only if the way back to "db" skips the
  // audit check.
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->set, "db");
  EXPECT_EQ(st->deciding, "db");

  // After a clean audit on this build "carried" goes through and decides.
  Row("db", kSwitchBuild, "serve");
  // A new mark leaves out the lines of the refused and the accepted switch above.
  mark = Mark();
  st = HomeSourceAs(core, ctx, kSwitchBuild, "carried", "operator:local");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->home_approval_source, "carried");
  EXPECT_EQ(st->deciding, "carried");
  EXPECT_EQ(LinesSince(mark),
            std::vector<std::string>{
                "operator:local home-approval.source carried {\"to\": \"carried\", \"build\": "
                "\"9.9.9-test\", \"audit_clean\": \"9.9.9-test\"}"});
  // The same row read by another build decides "db".
  st = HomeSourceAs(core, ctx, "9.9.10", "", "operator:local");
  ASSERT_TRUE(st);
  // The row still says "carried" with 9.9.9-test as its clean build. Neither matches a caller on
  // 9.9.10, so the stored source doesn't decide for it.
  EXPECT_EQ(st->deciding, "db");
}

// Each case runs twice from one mark: first as a dry run, which must leave no line, then for real,
// which must leave exactly one. The error text is the same both times.
TEST_F(HomeSwitchTest, BadTargetsAreRefusedBeforeAnyTransaction) {
  // The second case shows that an empty build is refused even for "db", the target that needs no
  // audit.
  struct {
    std::string_view build, to, err, verb;
  } cases[] = {
      {kSwitchBuild, "legacy", "home_approval_source is db, signed or carried, not \"legacy\"",
       "home-approval.source.refused"},
      {"", "db",
       "refused by policy: this control doesn't know its build: the source is read for the build "
       "it runs",
       "home-approval.source.refused"},
  };
  for (const auto& c : cases) {
    events.clear();
    int64_t mark = Mark();
    Result<HomeSourceState> st =
        HomeSourceAs(core, store::WithDryRun(ctx), c.build, c.to, "operator:local");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.err);
    EXPECT_TRUE(LinesSince(mark).empty()) << "a dry run writes no line";
    st = HomeSourceAs(core, ctx, c.build, c.to, "operator:local");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.err);
    std::vector<std::string> lines = LinesSince(mark);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(
        lines[0].starts_with("operator:local " + std::string(c.verb) + " " + std::string(c.to)))
        << lines[0];
    // The detail holds the error as a JSON string, so the search uses its marshaled form: the
    // quotes around legacy appear there with backslashes before them.
    EXPECT_NE(lines[0].find(std::string(json::Marshal(std::string(c.err)))), std::string::npos)
        << lines[0];
    // Unlike the refusal for a missing clean audit, these refusals send no event.
    EXPECT_TRUE(events.empty());
  }
  int64_t mark = Mark();
  auto old = HomeOldClientsAs(core, ctx, "sometimes", "operator:local");
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().text(), "home_old_clients is serve or refuse, not \"sometimes\"");
  EXPECT_EQ(
      LinesSince(mark),
      std::vector<std::string>{"operator:local home-approval.old-clients.refused sometimes "
                               "{\"to\": \"sometimes\", \"error\": "
                               "\"home_old_clients is serve or refuse, not \\\"sometimes\\\"\"}"});
}

// A second connection holds the instance row while a switch to "signed" starts. The switch may go
// through only if it reads the row after getting the lock, since the clean build it needs is
// committed while it waits.
TEST_F(HomeSwitchTest, SwitchesWaitForTheRowLockAndSeeTheOtherResult) {
  // The lock needs a session of its own, because a session is never blocked by a row lock it holds
  // itself.
  auto other = store::Conn::Connect(ctx, db().control_url);
  ASSERT_TRUE(other) << other.error().text();
  ASSERT_TRUE((*other)->Exec(ctx, "BEGIN"));
  ASSERT_TRUE((*other)->Exec(ctx, "SELECT 1 FROM instance WHERE singleton FOR UPDATE"));
  // done is atomic because this thread reads it while the other runs. st is a plain variable and
  // is read only after the join.
  std::atomic<bool> done = false;
  Result<HomeSourceState> st = Fail("not run");
  std::thread t([&] {
    st = HomeSourceAs(core, ctx, kSwitchBuild, "signed", "operator:local");
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // A thread that is slow to start also leaves done false, so this check can miss a missing lock
  // but can't fail on a slow machine.
  EXPECT_FALSE(done) << "the switch did not wait for the row";
  // The other side's audit ran clean on this build meanwhile.
  ASSERT_TRUE((*other)->Exec(
      ctx, fmt::format("UPDATE instance SET home_audit_clean = '{}'", kSwitchBuild)));
  // Committing publishes the clean build and frees the row in one step, which lets the waiting
  // switch go on.
  ASSERT_TRUE((*other)->Exec(ctx, "COMMIT"));
  t.join();
  // SetUp left home_audit_clean empty, so a switch that had judged the row before waiting would
  // have been refused here.
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->deciding, "signed");
}

TEST_F(HomeSwitchTest, NoInstanceRow) {
  Sql("DELETE FROM instance");
  // The three entry points word the missing row differently, and each text is pinned as it stands.
  EXPECT_EQ(Err(HomeSourceAs(core, ctx, kSwitchBuild, "db", "op")), "no instance row");
  EXPECT_EQ(Err(HomeOldClientsAs(core, ctx, "refuse", "op")), "core: no instance row");
  EXPECT_EQ(Err(SetHomeApprovalSource(ctx, *core.DB, "db", kSwitchBuild)),
            "no instance row (run control once first)");
  // Puts the deleted row back through the INSERT half of Row, for whatever uses the shared row
  // next.
  Row("db", "", "serve");
}

TEST_F(HomeSwitchTest, OldClientsSwitchAndTheCheck) {
  auto read = HomeOldClientsAs(core, ctx, "", "operator:local");
  ASSERT_TRUE(read) << read.error().text();
  // A read answers with the value alone; "set" appears only after a write, as below.
  EXPECT_EQ(*read, (std::map<std::string, std::string>{{"home_old_clients", "serve"}}));
  EXPECT_TRUE(events.empty());

  Outside o = SeedOutside();
  // With the switch at "serve", work in an org other than the home passes without a statement. The
  // same call is refused once the switch is turned.
  EXPECT_TRUE(OldClientRefused(core, ctx, ParsedOrg(o.org), ParsedOrg(o.home)))
      << "served under serve";

  auto set = HomeOldClientsAs(core, ctx, "refuse", "operator:local");
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_EQ(*set, (std::map<std::string, std::string>{{"home_old_clients", "refuse"},
                                                      {"set", "refuse"}}));
  EXPECT_EQ(events, std::vector<std::string>{
                        R"(korvel.report.control.home-old-clients {"home_old_clients":"refuse",)"
                        R"("refused":"false","to":"refuse"})"});
  Status st = OldClientRefused(core, ctx, ParsedOrg(o.org), ParsedOrg(o.home));
  ASSERT_FALSE(st);
  EXPECT_TRUE(carriedRefusal(st.error()));
  EXPECT_NE(st.error().text().find("update Korvel on this computer: work in an org other than your "
                                   "home org now needs a client that carries your home org's "
                                   "statement"),
            std::string::npos)
      << st.error().text();
  // A request's org text not of the form parses to none: still not the home.
  Status malformed = OldClientRefused(core, ctx, OrgID::Parse("org_not an id"), ParsedOrg(o.home));
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().text(), st.error().text());
  // Still under "refuse": a person working in their own home org is served, and so is one without
  // a home, since neither does outside work.
  EXPECT_TRUE(OldClientRefused(core, ctx, ParsedOrg(o.home), ParsedOrg(o.home))) << "at home";
  EXPECT_TRUE(OldClientRefused(core, ctx, ParsedOrg(o.org), std::nullopt)) << "no home";
}

TEST_F(HomeSwitchTest, OldClientsReadKeepsTheLastValue) {
  // A cancelled context makes a read fail while the database and ctx stay usable.
  auto [dead, cancel] = ctx.WithCancel();
  cancel();
  // A fresh core that never read: a failed read answers "refuse".
  Core fresh;
  fresh.DB = core.DB;
  EXPECT_EQ(HomeOldClients(fresh, dead), "refuse");
  EXPECT_EQ(HomeOldClients(fresh, ctx), "serve");
  EXPECT_EQ(HomeOldClients(fresh, dead), "serve") << "the last value read";
  Row("db", "", "refuse");
  // Going from "serve" to "refuse" at once shows that the kept value only covers failed reads and
  // doesn't save a read.
  EXPECT_EQ(HomeOldClients(fresh, ctx), "refuse") << "read anew on every call";
  Row("db", "", "serve");
}

TEST(HomeSourceOfTest, OnlyOnTheCleanBuild) {
  // A stored source decides only when its clean build equals the running one and isn't empty: "b1"
  // with "b1" gives "signed", "b0" with "b1" gives "db", and two empty builds also give "db". An
  // unknown source such as "legacy" gives "db" even on the clean build.
  struct {
    std::string_view source, clean, build, want;
  } cases[] = {
      {"signed", "b1", "b1", "signed"}, {"carried", "b1", "b1", "carried"},
      {"signed", "b0", "b1", "db"},     {"signed", "", "", "db"},
      {"legacy", "b1", "b1", "db"},     {"", "b1", "b1", "db"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HomeSourceOf(c.source, c.clean, c.build), c.want)
        << c.source << " " << c.clean << " " << c.build;
}

// Where capture puts log lines, or null to drop them. It points at a test's local vector, so it
// has to be cleared before that vector goes away.
std::vector<std::string>* captured = nullptr;
void capture(void*, std::string_view line) {
  if (captured) captured->push_back(std::string(line));
}

// Covers one reader through a failed read, a good read and a kept answer, then a second reader
// installed on the core's home port.
TEST_F(HomeSwitchTest, ReaderReadsAtMostEvery15sAndKeepsTheLastOnFailure) {
  Row("signed", kSwitchBuild, "serve");
  std::vector<std::string> lines;
  captured = &lines;
  SetLogSink(capture, nullptr);
  auto [dead, cancel] = ctx.WithCancel();
  cancel();
  auto reader = InstanceHomeSource(core, std::string(kSwitchBuild));
  EXPECT_EQ(reader(dead), "db") << "a first read that fails keeps db";
  // A failed read doesn't start the 15 s wait; otherwise this call would still answer "db".
  EXPECT_EQ(reader(ctx), "signed") << "and the next call reads again";
  Row("db", kSwitchBuild, "serve");
  EXPECT_EQ(reader(ctx), "signed") << "within 15 s the kept value answers";
  // The sink is removed before the pointer is cleared, and both before the checks, so a failing
  // ASSERT can't leave the sink pointing at a dead vector.
  SetLogSink(nullptr, nullptr);
  captured = nullptr;
  // One line for three calls: only the failed read warns.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(
      lines[0].find("WARN home approval source: read failed, keeping the last source=db err="),
      std::string::npos)
      << lines[0];

  // Installed on the core, it answers homeSource; the rest reaches the inner port.
  Row("carried", kSwitchBuild, "serve");
  // The fake is taken before core.Home is wrapped, so the handler is set on the inner port that
  // the wrapper passes calls to.
  auto& inner = ports::testing::FakeHome(core);
  inner.HomeAskable = [](const Context&, std::string_view home) -> Status {
    return Fail("asked " + std::string(home));
  };
  // A new reader has kept nothing yet, so it sees "carried" at once; the one above would still be
  // within its 15 s.
  core.Home = WithHomeSource(core.Home, InstanceHomeSource(core, std::string(kSwitchBuild)));
  EXPECT_EQ(homeSource(core, ctx), "carried");
  EXPECT_EQ(Err(core.Home->HomeAskable(ctx, ParsedOrg("org_h"))), "asked org_h");
  Row("db", "", "serve");
}

}  // namespace
}  // namespace korvel::core
