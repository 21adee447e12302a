#include "edge/placement/rollout.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/test_ids.h"
#include "core/ports/testing/integrations.h"
#include "core/service/errors.h"
#include "edge/placement/reconciler.h"
#include "edge/placement/test_placement_fixture.h"
#include "store/store.h"

namespace korvel::edge::placement {
namespace {

using core::testing::Err;
using testing::kImageA;
using testing::kImageB;

class RolloutTest : public testing::PlacementFixture {
 protected:
  MarkStep Mark() {
    return [this](store::Tx&, int64_t id) -> Status {
      marked.push_back(id);
      return Ok();
    };
  }
  int64_t Start(std::string_view digest = kImageB, int64_t batch = 0) {
    core::Answered<Rollout> r = StartRollout(ctx, core, digest, batch, "operator:local", Mark());
    EXPECT_TRUE(r.err) << Err(r.err);
    Sql(
        fmt::format("INSERT INTO edge_release_marks (counter, version, digest, outcome, "
                    "rollout_id, actor) VALUES (1, '1.0.0', '{}', 'started', {}, 'x')",
                    digest, r.answer.id));
    return r.answer.id;
  }
  Report PassWithEvents() {
    Reconciler r = Rec();
    r.Events = &events;
    auto out = r.Reconcile(ctx);
    EXPECT_TRUE(out.err) << Err(out.err);
    return out.answer.value_or(Report{});
  }
  std::string State(int64_t id) {
    return Value(fmt::format("SELECT state FROM edge_rollouts WHERE id = {}", id));
  }
  std::vector<std::string> Phases() {
    std::vector<std::string> out;
    for (const auto& r : reports) out.push_back(r.at("phase"));
    return out;
  }
  void SetUp() override {
    PlacementFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    releases.reset();  // nothing new is placed: the rollout sees the test's placements only
    core::ports::testing::FakeIntegrations(core).Report =
        [this](std::string_view event, const std::map<std::string, std::string>& p) {
          EXPECT_EQ(event, "korvel.report.control.edge-rollout");
          reports.push_back(p);
        };
  }
  std::vector<int64_t> marked;
  RolloutEvents events;
  std::vector<std::map<std::string, std::string>> reports;
};

TEST_F(RolloutTest, StartChecksInOrder) {
  struct Case {
    std::string digest;
    int64_t batch;
    bool mark;
    std::string want;
  } cases[] = {
      {"korvel-edge:1.2", 5, true,
       "refused by policy: the image must be a digest, sha256:<64 hex>"},
      {"sha256:" + std::string(64, 'A'), 99, false,
       "refused by policy: the image must be a digest, sha256:<64 hex>"},
      {kImageB, 51, true, "refused by policy: batch must be 1-50"},
      {kImageB, -1, true, "refused by policy: batch must be 1-50"},
      {kImageB, 5, false,
       "refused by policy: a rollout needs its release mark: start it through the release gate"},
  };
  for (const Case& c : cases) {
    auto r =
        StartRollout(ctx, core, c.digest, c.batch, "operator:local", c.mark ? Mark() : MarkStep{});
    EXPECT_EQ(Err(r.err), c.want) << c.digest << " " << c.batch;
  }
  std::string handle = core.EdgeOrg;
  core.EdgeOrg.clear();
  EXPECT_EQ(Err(StartRollout(ctx, core, kImageB, 5, "operator:local", Mark()).err),
            "refused by policy: this instance has no edge operator org (edge.operator_org)");
  core.EdgeOrg = handle;

  auto failing = [](store::Tx&, int64_t) -> Status { return Fail("mark failed"); };
  EXPECT_EQ(Err(StartRollout(ctx, core, kImageB, 5, "operator:local", failing).err), "mark failed");
  EXPECT_EQ(Count("FROM edge_rollouts"), 0) << "the mark's error undoes the creation";

  auto r = StartRollout(ctx, core, kImageB, 0, "operator:local", Mark());
  ASSERT_TRUE(r.err) << Err(r.err);
  EXPECT_EQ(r.answer.batch, 5);
  EXPECT_EQ(r.answer.state, "running");
  EXPECT_EQ(marked.back(), r.answer.id);
  EXPECT_EQ(LastAudit(ParsedOrg(op), "verb || ' ' || subject || ' ' || detail::text"),
            fmt::format("edge.rollout.start {} {{\"batch\": 5, \"digest\": \"{}\"}}", r.answer.id,
                        kImageB));
  EXPECT_EQ(Err(StartRollout(ctx, core, kImageA, 50, "operator:local", Mark()).err),
            fmt::format("refused by policy: rollout {} is still running", r.answer.id));
}

TEST_F(RolloutTest, NoPlacementsCompletesAtOnce) {
  int64_t id = Start();
  PassWithEvents();
  EXPECT_EQ(State(id), "done");
  EXPECT_EQ(Phases(), (std::vector<std::string>{"start", "done"}));
  EXPECT_EQ(Value(fmt::format("SELECT outcome FROM edge_release_marks WHERE rollout_id = {}", id)),
            "done");
}

TEST_F(RolloutTest, BatchesTakeTurnsAcrossHostsAndRecover) {
  std::string x = Host(), y = Host(), c = Host();
  std::string a = std::min(x, y), b = std::max(x, y);  // hosts take turns in id order
  OrgID o1 = SeedOrg(), o2 = SeedOrg(), o3 = SeedOrg();
  for (const OrgID& o : {o1, o2, o3}) Serving(o, c, kImageB);  // each org's other one
  std::string m1 = Serving(o1, a, kImageA);
  std::string m2 = Serving(o2, b, kImageA);
  std::string m3 = Serving(o3, b, kImageA);
  if (m3 < m2) {
    std::swap(m2, m3);
    std::swap(o2, o3);
  }
  std::string loose = SeedPlacement(SeedOrg(), a, "lighthouse", 4999, std::nullopt,
                                    false);  // not enrolled
  int64_t id = Start(kImageB, 2);
  Report rep = PassWithEvents();
  EXPECT_EQ(rep.rolled, (std::vector<std::string>{m1, m2}));
  EXPECT_EQ(Col(m1, "rollout_state"), "restarting");
  EXPECT_EQ(Col(m1, "prev_image"), kImageA);
  EXPECT_EQ(Col(loose, "rollout_state"), "direct");
  EXPECT_EQ(Col(loose, "image"), kImageB);
  EXPECT_EQ(Col(m3, "rollout_state"), "idle") << "waits for a free slot";

  // m1 runs the new image: recovered; m2 doesn't yet, so m3 still waits.
  Instance(a, m1,
           fmt::format(R"({{"placement":"{}","state":"running","image":"{}"}})", m1, kImageB));
  Step(60);
  rep = PassWithEvents();
  EXPECT_EQ(rep.recovered, std::vector<std::string>{m1});
  EXPECT_EQ(rep.rolled, std::vector<std::string>{m3}) << "m1's slot is free; o2 is in flight";
  EXPECT_EQ(Col(m1, "prev_image"), "");
  EXPECT_EQ(LastAudit(o1, "verb || ' ' || (detail->>'after_s')"), "edge.rollout.recovered 60");

  // m2 past 300 s: the rollout aborts, m2 failed, m3 and the direct move re-pinned.
  Step(240);
  rep = PassWithEvents();
  EXPECT_EQ(State(id), "running") << "300 s is not yet past the limit";
  clock += std::chrono::microseconds(1);
  reports.clear();
  rep = PassWithEvents();
  EXPECT_EQ(State(id), "aborted");
  EXPECT_EQ(Col(m2, "rollout_state"), "failed");
  EXPECT_EQ(Col(m2, "image"), kImageA);
  EXPECT_EQ(Col(m3, "rollout_state"), "idle");
  EXPECT_EQ(Col(m3, "image"), kImageA);
  EXPECT_EQ(Col(loose, "image"), "img");
  EXPECT_EQ(Col(m1, "image"), kImageB) << "a recovered move keeps the new image";
  std::string msg = fmt::format(
      "rollout {} to {} aborted: lighthouse {} didn't recover within 5m0s; 3 placement(s) "
      "re-pinned to their previous digest",
      id, kImageB, Col(m2, "name"));
  EXPECT_EQ(rep.alarms, std::vector<std::string>{"edge.rollout-aborted: " + msg});
  EXPECT_EQ(Value(fmt::format("SELECT detail FROM edge_rollouts WHERE id = {}", id)), msg);
  EXPECT_EQ(Value(fmt::format("SELECT outcome FROM edge_release_marks WHERE rollout_id = {}", id)),
            "aborted");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].at("phase"), "aborted");
  EXPECT_EQ(reports[0].at("placement"), m2);
  EXPECT_EQ(reports[0].at("in_flight_before"), "2");
  EXPECT_EQ(reports[0].at("age_s"), "300");
}

TEST_F(RolloutTest, OnlyServingInstancesAreHeld) {
  std::string a = Host();
  OrgID o1 = SeedOrg();
  std::string m = Serving(o1, a, kImageA);
  int64_t id = Start();
  Report rep = PassWithEvents();
  EXPECT_TRUE(rep.rolled.empty());
  EXPECT_TRUE(rep.alarms.empty()) << "held only after 300 s";
  // Aged by the test's clock, which the pass reads, not the database's.
  Sql(fmt::format("UPDATE edge_rollouts SET created_at = '{}' WHERE id = {}",
                  FormatRFC3339Nano(clock - std::chrono::seconds(301)), id));
  rep = PassWithEvents();
  EXPECT_EQ(rep.alarms, std::vector<std::string>{fmt::format(
                            "edge.rollout-held: rollout {} to {} holds: 1 placement(s) are their "
                            "org's only live instance of their kind",
                            id, kImageB)});
  ASSERT_FALSE(raised.empty());
  EXPECT_EQ(raised.back().subject, fmt::format("rollout {}", id));
  EXPECT_EQ(State(id), "running");
  EXPECT_EQ(Col(m, "rollout_state"), "idle");
}

TEST_F(RolloutTest, ReportsOnlyWithEventsAndNotWhenUnsent) {
  std::string a = Host(), c = Host();
  OrgID o = SeedOrg();
  Serving(o, c, kImageB);
  std::string m = Serving(o, a, kImageA);
  Start();
  Report rep = Pass();  // no event memory: nothing reported
  EXPECT_EQ(rep.rolled, std::vector<std::string>{m});
  EXPECT_TRUE(reports.empty());

  auto& fake = core::ports::testing::FakeIntegrations(core);
  auto hook = fake.Report;
  fake.Report = nullptr;
  PassWithEvents();
  EXPECT_EQ(events.id, 0) << "a report not sent leaves the memory unchanged";
  fake.Report = hook;
  PassWithEvents();
  EXPECT_EQ(Phases(), std::vector<std::string>{"start"});
  // Slow once per move past 180 s, progress at most every 300 s.
  Step(181);
  PassWithEvents();
  PassWithEvents();
  EXPECT_EQ(Phases(), (std::vector<std::string>{"start", "slow"}));
  EXPECT_EQ(reports.back().at("placement"), m);
  EXPECT_EQ(reports.back().at("in_flight"), "1");
  Step(119);
  PassWithEvents();
  EXPECT_EQ(Phases().back(), "progress");
}

}  // namespace
}  // namespace korvel::edge::placement
