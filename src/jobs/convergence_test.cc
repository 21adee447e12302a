// The convergence judgement on a real database: the judge's verdicts of the
// org's infrastructure machines, the render alarm's pages, and the verb's
// per-org cache. Renders come from a fake device render on the runner,
// which the tests break per device.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/test_ids.h"
#include "core/render/snapshot.h"
#include "core/render/testing/func_render.h"
#include "jobs/convergence_state.h"
#include "jobs/runner.h"
#include "jobs/test_jobs_fixture.h"
#include "protocol/documents.h"
#include "protocol/records.h"

namespace korvel::jobs {
namespace convergence_test {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// The render pages, read under their lock.
std::map<std::string, Time> Paged(Runner& r) {
  // Returned as a copy, which a test can search once the lock is released.
  ConvergenceState& s = r.env().convergenceState();
  MutexLock l(s.renderMu);
  return s.renderPaged;
}

// SetUp puts a fake render on the runner that counts its calls and can be slowed, or broken for
// chosen device ids. The bytes it renders depend only on device and kind, so a test can work out
// the expected fingerprint without rendering.
class Convergence : public testing::JobsFixture {
 protected:
  void SetUp() override {
    testing::JobsFixture::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked before the fixture is used.
    if (IsSkipped() || HasFatalFailure()) return;
    auto render = std::make_shared<core::testing::FuncRender>();
    render->f = [this](const Context&, std::string_view, std::string_view device,
                       const std::vector<std::string>&, core::Snapshot& s) -> Status {
      // Counted before the failure check, so a broken render counts as well.
      ++renders;
      if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (broken.contains(std::string(device))) return Fail("render: no address left");
      // Three documents are rendered, but the rows expected below hold only config and nft: the
      // cert gets no verdict.
      for (std::string kind : {"cert", "config", "nft"})
        s.Docs.push_back({.Kind = *ParseEnum<DocKind>(kind),
                          .Content = ToBytes(std::string(device) + "-" + kind)});
      return Ok();
    };
    Deps d = TestDeps();
    d.Render = render;
    runner = MakeRunner(std::move(d));
  }
  // An org the drift tracking can read (it has a current trust document).
  std::string Org() {
    OrgID org = SeedOrg();
    Sql(
        fmt::format("INSERT INTO trust_docs (org_id, epoch, envelope, controller_id, state) VALUES "
                    "('{}', 1, '\\x00', 'ctl_test1', 'current')",
                    org));
    return org.Text();
  }
  // The device last seen a minute ago, reporting these applies (kind to fp).
  void Applied(const std::string& dev, const std::map<std::string, std::string>& fps) {
    // Each call replaces the device's whole health, so fps must name every kind that is to have a
    // receipt. last_seen follows the test's clock, not the database's.
    protocol::Health h;
    for (const auto& [kind, fp] : fps)
      h.applies[kind] = {.kind = kind, .fp = fp, .result = "applied"};
    Sql(fmt::format("UPDATE devices SET health = '{}', last_seen = '{}' WHERE id = '{}'",
                    json::Marshal(h), FormatRFC3339Nano(Clock() - minutes(1)), dev));
  }
  static std::string Live(const std::string& dev, std::string_view kind) {
    // Must match the content built in SetUp, "<device>-<kind>". If the two part, rows expected as
    // CONVERGED turn to DRIFT.
    return protocol::ContentFP(dev + "-" + std::string(kind));
  }
  // Ports hold an object where a list is expected, which makes the input check refuse the org's
  // renders. The broken set, by contrast, fails single devices.
  void BadProfile(const std::string& org) {
    Sql(
        fmt::format("INSERT INTO profiles (org_id, name, ports) VALUES ('{}', 'broken', "
                    "'{{\"not\":\"a list\"}}')",
                    org));
  }
  // "<name> <doc> <state>" per verdict.
  static std::vector<std::string> Rows(const std::vector<NodeVerdict>& out) {
    std::vector<std::string> rows;
    // A failed render has an empty doc, which leaves two spaces in its row: "gw  RENDER-FAILED".
    for (const NodeVerdict& v : out) rows.push_back(v.name + " " + v.doc + " " + Text(v.state));
    return rows;
  }
  std::vector<std::string> Pages(const std::string& org) {
    std::vector<std::string> out;
    // Messages come in the map's order, sorted by text and not by time, and the expected lists
    // follow that. The extra 1 skips the separator after the org.
    for (const auto& [key, at] : Paged(*runner))
      if (key.starts_with(org + '\0')) out.push_back(key.substr(org.size() + 1));
    return out;
  }

  // Atomic because judgements may render on two threads. The broken set is plain, so change it
  // only while no judgement runs.
  std::atomic<int> renders{0};
  std::atomic<bool> slow{false};
  std::set<std::string> broken;
};

TEST_F(Convergence, JudgesActiveInfrastructureAndAlarmsWhatIsOff) {
  std::string org = Org();
  std::string gw = SeedDevice(ParsedOrg(org), "a-gw", "gateway");
  std::string relay = SeedDevice(ParsedOrg(org), "b-relay", "relay");
  std::string edge = SeedDevice(ParsedOrg(org), "c-edge", "edgehost");
  SeedDevice(ParsedOrg(org), "d-laptop", "endpoint");
  SeedDevice(ParsedOrg(org), "e-phone", "mobile");
  std::string gone = SeedDevice(ParsedOrg(org), "f-relay", "relay");
  Sql(fmt::format("UPDATE devices SET status = 'revoked' WHERE id = '{}'", gone));
  // The gateway's config matches its render and its nft doesn't, so one device gives both a
  // CONVERGED and a DRIFT row.
  Applied(gw, {{"config", Live(gw, "config")}, {"nft", "old"}});
  Applied(relay, {{"config", Live(relay, "config")}, {"nft", Live(relay, "nft")}});

  Judgement j = jobs::ConvergeOrg(runner->env(), ctx, ParsedOrg(org), true);
  ASSERT_TRUE(j.err) << j.err.error().text();
  EXPECT_EQ(Rows(j.out),
            (std::vector<std::string>{"a-gw config CONVERGED", "a-gw nft DRIFT",
                                      "b-relay config CONVERGED", "b-relay nft CONVERGED"}));
  // Gateway, relay and edge host make three. The endpoint, the mobile and the revoked relay never
  // reach the render.
  EXPECT_EQ(renders, 3) << "the edge host is rendered as a check";
  ASSERT_TRUE(j.out[1].detail);
  boost::json::value detail = *json::Parse(j.out[1].detail->text);
  EXPECT_EQ(detail.at("AppliedFP").as_string(), "old");
  EXPECT_EQ(detail.at("LiveFP").as_string(), Live(gw, "nft"));

  std::vector<testing::Raise> alarms = rec->Of("convergence");
  ASSERT_EQ(alarms.size(), 1u);
  // Compared only up to LastRun; the fields after it aren't pinned by this test.
  EXPECT_TRUE(alarms[0].msg.starts_with(
      fmt::format("gateway a-gw nft: DRIFT {{AppliedFP:old LiveFP:{} LastRun:", Live(gw, "nft"))))
      << alarms[0].msg;
  EXPECT_TRUE(rec->Of("render-failed").empty());

  // The edge host's own render failure pages and fills the error, but it
  // gets no verdict row.
  broken = {edge};
  // The first judgement left a convergence alarm, which would spoil the check for no alarms below.
  rec->Reset();
  j = jobs::ConvergeOrg(runner->env(), ctx, ParsedOrg(org), false);
  ASSERT_FALSE(j.err);
  EXPECT_EQ(j.err.error().text(), "edgehost c-edge: render: no address left");
  // The error doesn't cost the others their verdicts: gateway and relay keep two rows each.
  EXPECT_EQ(j.out.size(), 4u);
  EXPECT_TRUE(rec->Alerts().empty()) << "no alarms without the flag";
  j = jobs::ConvergeOrg(runner->env(), ctx, ParsedOrg(org), true);
  EXPECT_EQ(Pages(org), (std::vector<std::string>{"edgehost c-edge: render: no address left"}));

  // A failed gateway render is listed.
  broken = {gw};
  j = jobs::ConvergeOrg(runner->env(), ctx, ParsedOrg(org), true);
  EXPECT_EQ(j.err.error().text(), "gateway a-gw: render: no address left");
  // A failed machine gets one row in place of one per document.
  ASSERT_EQ(Rows(j.out)[0], "a-gw  RENDER-FAILED");
  EXPECT_EQ(j.out[0].detail->text, R"("render: no address left")");

  // An org with no active infrastructure judges to nothing and forgets its pages.
  std::string quiet = Org();
  SeedDevice(ParsedOrg(quiet), "laptop", "endpoint");
  {
    // The page is planted by hand, since this org has no machine that could fail. The block ends
    // the lock before ConvergeOrg, whose renderClear takes the same mutex and would otherwise
    // deadlock.
    ConvergenceState& s = runner->env().convergenceState();
    MutexLock l(s.renderMu);
    s.renderPaged[quiet + '\0' + "old page"] = Clock();
  }
  j = jobs::ConvergeOrg(runner->env(), ctx, ParsedOrg(quiet), true);
  EXPECT_TRUE(j.err);
  EXPECT_TRUE(j.out.empty());
  EXPECT_TRUE(Pages(quiet).empty());
}

// A bad profile refuses the gateway unrendered, while the splash machine and the edge host are
// still tried. The edge host is broken too, so one judgement raises two pages.
TEST_F(Convergence, RefusedInputsFailTheRestButEdgeHostsStillRender) {
  std::string org = Org();
  std::string gw = SeedDevice(ParsedOrg(org), "gw", "gateway");
  std::string edge = SeedDevice(ParsedOrg(org), "host", "edgehost");
  std::string splash = SeedDevice(ParsedOrg(org), "splash", "splash");
  BadProfile(org);
  broken = {edge};

  Judgement j = jobs::ConvergeOrg(runner->env(), ctx, ParsedOrg(org), true);
  ASSERT_FALSE(j.err);
  const std::string refused = j.err.error().text();
  // The inputs error is returned although the edge host failed as well, because the first render
  // error is kept.
  EXPECT_TRUE(refused.starts_with("profile broken ports: ")) << refused;
  // The splash machine rendered but never reported an apply, hence NO-RECEIPT. The edge host's
  // failure shows in the pages and not here.
  EXPECT_EQ(Rows(j.out), (std::vector<std::string>{"gw  RENDER-FAILED", "splash config NO-RECEIPT",
                                                   "splash nft NO-RECEIPT"}));
  EXPECT_EQ(j.out[0].detail->text, json::Marshal(refused));
  const std::string page = fmt::format(
      "{}; the org's renders are refused (each device keeps its last-good config), "
      "edge nodes: gateway gw ({})",
      refused, gw);
  EXPECT_EQ(Pages(org), (std::vector<std::string>{"edgehost host: render: no address left", page}));
  EXPECT_EQ(rec->Of("render-failed").size(), 2u);

  // The same failure within the hour pages once; after it, again.
  Time first = Paged(*runner)[org + '\0' + page];
  Advance(minutes(59));
  jobs::ConvergeOrg(runner->env(), ctx, ParsedOrg(org), true);
  // An unchanged time shows both that nothing was paged at 59 minutes and that the suppressed call
  // didn't restart the hour.
  EXPECT_EQ(Paged(*runner)[org + '\0' + page], first);
  Advance(minutes(1));
  jobs::ConvergeOrg(runner->env(), ctx, ParsedOrg(org), true);
  EXPECT_EQ(Paged(*runner)[org + '\0' + page], Clock());

  // Without a refused machine the page says only that renders are refused
  // (the endpoint's render is refused, but endpoints aren't judged).
  SeedDevice(ParsedOrg(org), "laptop", "endpoint");
  // With the gateway revoked no judged machine is refused, so the message loses its list and
  // counts as a new page.
  Sql(fmt::format("UPDATE devices SET status = 'revoked' WHERE id = '{}'", gw));
  broken.clear();
  jobs::ConvergeOrg(runner->env(), ctx, ParsedOrg(org), true);
  // The edge host's page, the one naming the gateway and the new shorter one. The edge host
  // renders again, but refused inputs keep the pages from being cleared.
  EXPECT_EQ(Pages(org).size(), 3u);
  EXPECT_TRUE(Paged(*runner).contains(
      org + '\0' + refused +
      "; the org's renders are refused (each device keeps its last-good config)"));

  // A fully renderable pass forgets the pages: the next failure pages at once.
  Sql(fmt::format("DELETE FROM profiles WHERE org_id = '{}'", org));
  // The splash machine still has no receipt. Clearing depends on the renders succeeding, not on
  // the machines having converged.
  EXPECT_TRUE(jobs::ConvergeOrg(runner->env(), ctx, ParsedOrg(org), true).err);
  EXPECT_TRUE(Pages(org).empty());
  broken = {edge};
  jobs::ConvergeOrg(runner->env(), ctx, ParsedOrg(org), true);
  // The clock hasn't moved since the last page. With the map emptied, a suppressed page would
  // leave no entry, and the lookup would give a default time instead.
  EXPECT_EQ(Paged(*runner)[org + '\0' + "edgehost host: render: no address left"], Clock());
}

TEST_F(Convergence, TheJobJudgesEveryLiveOrgAndJoinsTheFailures) {
  std::string bad = Org(), good = Org();
  OrgID deleted = SeedOrg("", "deleted");
  SeedDevice(ParsedOrg(bad), "gw", "gateway");
  BadProfile(bad);
  std::string relay = SeedDevice(ParsedOrg(good), "relay", "relay");
  std::string dead = SeedDevice(deleted, "relay", "relay");
  // If the job did judge the deleted org, this relay's failure would bring that org into the error
  // text.
  broken = {dead};

  Status st = runner->RunOnce(ctx, "convergence");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("org " + bad + ": profile broken ports: "), std::string::npos)
      << st.error().text();
  // The good org's relay has no receipt, which alarms but isn't an error.
  EXPECT_EQ(st.error().text().find("org " + good + ":"), std::string::npos);
  EXPECT_EQ(st.error().text().find(deleted), std::string::npos);
  bool relay_alarmed = false;
  // Searches for one match, since the job walks every live org in the database and a relay can
  // alarm for more than one document.
  for (const testing::Raise& r : rec->Of("convergence"))
    relay_alarmed |=
        ids::TextIs(good, r.org) && r.msg.starts_with("relay relay config: NO-RECEIPT ");
  EXPECT_TRUE(relay_alarmed);
  {
    ConvergenceState& s = runner->env().convergenceState();
    // The job leaves no entry here because it calls ConvergeOrg directly, past the verb's cache.
    MutexLock l(s.convMu);
    EXPECT_TRUE(s.convLast.empty()) << "the job never fills the verb's cache";
  }
}

TEST_F(Convergence, NowJudgesOncePer30SecondsAndNeverCachesAFailure) {
  std::string org = Org();
  std::string gw = SeedDevice(ParsedOrg(org), "gw", "gateway");

  // Slowed so that the two calls overlap. Whichever takes the org's lock first renders, and the
  // expected count is 1 in either order.
  slow = true;
  std::vector<Judgement> got(2);
  // Each thread writes its own element, and both are read only after the join.
  std::thread other([&] { got[1] = jobs::ConvergeOrgNow(runner->env(), ctx, ParsedOrg(org)); });
  got[0] = jobs::ConvergeOrgNow(runner->env(), ctx, ParsedOrg(org));
  other.join();
  slow = false;
  EXPECT_EQ(renders, 1) << "the second caller waits and takes the first caller's report";
  EXPECT_EQ(Rows(got[0].out), Rows(got[1].out));
  // The gateway never reported an apply, so the job would alarm here; the verb judges with alarms
  // off.
  EXPECT_TRUE(rec->Alerts().empty());

  Advance(seconds(29));
  jobs::ConvergeOrgNow(runner->env(), ctx, ParsedOrg(org));
  EXPECT_EQ(renders, 1);
  // This makes exactly 30 seconds, which is no longer under the reuse limit.
  Advance(seconds(1));
  broken = {gw};
  Judgement j = jobs::ConvergeOrgNow(runner->env(), ctx, ParsedOrg(org));
  EXPECT_EQ(renders, 2);
  ASSERT_FALSE(j.err);
  EXPECT_EQ(Rows(j.out), (std::vector<std::string>{"gw  RENDER-FAILED"}));
  // The clock stands still between these two calls, so a cached failure would have left the count
  // at 2.
  jobs::ConvergeOrgNow(runner->env(), ctx, ParsedOrg(org));
  EXPECT_EQ(renders, 3) << "a failure is judged again";
  EXPECT_TRUE(Paged(*runner).empty()) << "the verb raises no page";
}

}  // namespace convergence_test
}  // namespace korvel::jobs
