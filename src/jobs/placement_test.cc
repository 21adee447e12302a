/*
 * Runs the placement job, the probe job and the restart verb on a runner built from test
 * dependencies, and checks how they share the placement state. One test holds a pass inside its
 * gate's tick to show that a restart waits for it. The others call the reconciler from
 * jobs::Placement directly, to see where its grant, release, event and alarm hooks lead. The probe
 * tests run the job twice, because what matters there is whether a prober exists after the passes
 * and stays the same one.
 */
#include "jobs/placement.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/ports/releases.h"
#include "jobs/placement_state.h"
#include "jobs/runner.h"
#include "jobs/test_jobs_fixture.h"

namespace korvel::jobs {
namespace {

using core::testing::Err;

class DownGrants final : public GrantRefresher {
 public:
  Status Refresh(const Context&, const OrgID&) const override { return Fail("sign: down"); }
};

// A release gate whose tick waits until the test lets it go, so that a
// placement pass can be held in the middle.
class HeldGate : public edge::placement::Releases {
 public:
  // Refuses just as the default without a gate does, so only the tick sets this gate apart.
  Result<std::string> CurrentImage(const Context&) override {
    return Fail(edge::placement::kErrNoReleaseImage);
  }
  // The one condition variable serves both directions: it tells the test that the tick has begun,
  // then waits for the release. The wait gives up mu, so the test can lock it meanwhile. The
  // closing failure gives the pass an error text that the test can look for.
  Status Tick(const Context&) override {
    std::unique_lock l(mu);
    log.push_back("tick");
    ticking = true;
    cv.notify_all();
    cv.wait(l, [&] { return released; });
    log.push_back("tick done");
    return Fail("gate: held");
  }
  // Guards the two flags and the log, for the gate and both sides of the test.
  std::mutex mu;
  std::condition_variable cv;
  bool ticking = false, released = false;
  std::vector<std::string> log;
};

class PlacementJobsTest : public testing::JobsFixture {};

TEST_F(PlacementJobsTest, ARestartWaitsForTheRunningPass) {
  auto gate = std::make_shared<HeldGate>();
  Deps d = TestDeps();
  d.EdgeReleases = gate;
  runner = MakeRunner(std::move(d));
  // The launch policy matters: a deferred task would not start before get(), and the wait for the
  // tick below would never end.
  std::future<Status> pass =
      std::async(std::launch::async, [&] { return runner->RunOnce(ctx, "edge-placement"); });
  {
    // Once the tick has begun the pass is holding the placement lock. Starting the restart earlier
    // could let it take the lock first.
    std::unique_lock l(gate->mu);
    gate->cv.wait(l, [&] { return gate->ticking; });
  }
  std::future<std::string> restart = std::async(std::launch::async, [&] {
    Result<edge::placement::RestartResult> r =
        jobs::RestartPlacement(runner->env(), ctx,
                               {.Org = ParsedOrg("org_none"),
                                .Device = NamedDevice("dev_none"),
                                .Kind = "lighthouse",
                                .Actor = "operator:local"});
    std::lock_guard l(gate->mu);
    gate->log.push_back("restart answered");
    return Err(r);
  });
  // This has to be an EXPECT: an ASSERT would return before released is set, and the destructors
  // of the futures would then wait forever for the held tick.
  EXPECT_EQ(restart.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "the restart waits for the pass's lock";
  {
    std::lock_guard l(gate->mu);
    gate->released = true;
    gate->cv.notify_all();
  }
  Status st = pass.get();
  EXPECT_FALSE(st);
  EXPECT_NE(Err(st).find("gate: held"), std::string::npos) << Err(st);
  EXPECT_NE(restart.get(), "ok") << "an unknown instance is refused";
  std::lock_guard l(gate->mu);
  // The order is the real proof: a restart that had not waited would have logged its answer before
  // "tick done".
  EXPECT_EQ(gate->log, (std::vector<std::string>{"tick", "tick done", "restart answered"}));
}

TEST_F(PlacementJobsTest, ProbeOffDoesNothingAndTheReconcilerHooks) {
  core.EdgeProbe = false;
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(runner->RunOnce(ctx, "edge-probe"));
  EXPECT_EQ(runner->env().placementState().prober, nullptr) << "no prober while probing is off";

  edge::placement::Reconciler bare = jobs::Placement(runner->env());
  {
    testing::LogLines quiet;
    ASSERT_TRUE(bare.Grants);
    bare.Grants->FedLive(ctx, ParsedOrg("org_x"));
    EXPECT_TRUE(quiet.With("grant re-sign").empty()) << "no grants engine, no re-sign";
  }
  ASSERT_TRUE(bare.Releases);
  Result<std::string> image = bare.Releases->CurrentImage(ctx);
  ASSERT_FALSE(image);
  EXPECT_TRUE(Is(image.error(), edge::placement::kErrNoReleaseImage))
      << "no release gate, no release-verified image";
  // Only the address is compared: a reconciler built here works on the same rollout events as the
  // job and the verbs.
  EXPECT_EQ(bare.Events, &runner->env().placementState().events);
  Deps d = TestDeps();
  d.Grants = std::make_shared<DownGrants>();
  std::unique_ptr<Runner> down = MakeRunner(std::move(d));
  testing::LogLines lines;
  edge::placement::Reconciler withGrants = jobs::Placement(down->env());
  ASSERT_TRUE(withGrants.Grants);
  // FedLive hands no error back here, so the log line is what shows the failed refresh.
  withGrants.Grants->FedLive(ctx, ParsedOrg("org_x"));
  EXPECT_EQ(
      lines.With("grant re-sign"),
      std::vector<std::string>{
          "jobs: grant re-sign after a federation lighthouse went live in org_x: sign: down"});
}

// The reconciler names an alarm's org, none for the instance: the
// org's alarm is its own and audited there, the instance's reaches the sink
// with no org and no audit line.
TEST_F(PlacementJobsTest, TheReconcilersAlarmsAreTheOrgsOrTheInstances) {
  const OrgID org = SeedOrg();
  edge::placement::Reconciler r = jobs::Placement(runner->env());
  ASSERT_TRUE(r.Alarms);
  // Counted first, since seeding the org may already have written audit lines.
  const int64_t lines = AuditLines(org);
  r.Alarms->Alert(ctx, org, "edge.instance-silent", "silent");
  r.Alarms->AlertAs(ctx, std::nullopt, "edge.restart-stuck", "host-1", "stuck");
  EXPECT_EQ(rec->Alerts(),
            (std::vector<testing::Raise>{{org, "edge.instance-silent", "silent"},
                                         {std::nullopt, "edge.restart-stuck", "stuck"}}));
  EXPECT_EQ(AuditLines(org), lines + 1);
  EXPECT_NE(LastAudit(org).find(R"("msg": "silent")"), std::string::npos) << LastAudit(org);
  EXPECT_EQ(runner->openAlarms(), 2u);
}

TEST_F(PlacementJobsTest, ProbeOnMakesOneProber) {
  core.EdgeProbe = true;
  // No org has a placed instance: the pass probes nothing and succeeds.
  EXPECT_TRUE(runner->RunOnce(ctx, "edge-probe")) << "an empty directory";
  edge::placement::Prober* first = runner->env().placementState().prober.get();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(runner->RunOnce(ctx, "edge-probe"));
  EXPECT_EQ(runner->env().placementState().prober.get(), first)
      << "kept for the life of the process";
}

}  // namespace
}  // namespace korvel::jobs
