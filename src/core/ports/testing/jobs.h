// Test-only: a job runner whose calls go to functions a test sets, as the
// control role's would with only those built. FakeJobs(core) installs one
// on the Core (once, in place of the runner there) and hands back its
// functions; set them before the code under test runs. The fake Runs();
// an unset function answers "core: <slot> isn't built in this build" under
// the slot's own name, and a fake without a Gate has no edge release gate
// (the default's refusal).
#pragma once

#include <functional>
#include <memory>

#include "core/core.h"
#include "core/ports/jobs.h"
#include "core/service/errors.h"

namespace korvel::core::ports::testing {

struct JobFuncs {
  std::function<Result<ReapPlan>(const Context&, const OrgID& org)> Plan;
  std::function<Result<ReapPlan>(const Context&, const OrgID& org, std::string_view run_id,
                                 bool forced)>
      Apply;
  std::function<Status(const Context&, std::string_view job)> RunOnce;
  std::function<Result<std::vector<NodeVerdict>>(const Context&, const OrgID& org)> ConvergeOrgNow;
  std::function<Result<std::optional<PlacementReport>>(const Context&)> ReconcilePlacement;
  std::function<Result<ReplaceResult>(const Context&, const PlacementAsk&)> ReplacePlacement;
  std::function<Result<RestartResult>(const Context&, const PlacementAsk&)> RestartPlacement;
  std::function<Result<RingsMirror>(const Context&)> SyncRings;
  // The edge release gate; null: edge is off.
  struct EdgeGate {
    std::function<Result<Rollout>(const Context&, std::string_view version, std::string_view digest,
                                  int64_t batch, std::string_view actor)>
        Start;
  };
  std::shared_ptr<EdgeGate> Gate;
  std::function<Result<core::AuditLockReport>(const Context&)> AuditLockReport;
  std::function<Result<BugWatchCounts>(const Context&)> BugWatchNow;
};

// Each method: the test's function when set, else the slot's unbuilt text.
#define KORVEL_FAKE_JOB(fn, slot, ...) \
  if (fn) return fn(__VA_ARGS__);      \
  return Fail(NotBuilt(slot))

class FuncJobs : public Jobs {
 public:
  JobFuncs f;

  bool Runs() const override { return true; }
  Result<ReapPlan> Plan(const Context& ctx, const OrgID& org) const override {
    KORVEL_FAKE_JOB(f.Plan, "jobs Plan", ctx, org);
  }
  Result<ReapPlan> Apply(const Context& ctx, const OrgID& org, std::string_view run_id,
                         bool forced) const override {
    KORVEL_FAKE_JOB(f.Apply, "jobs Apply", ctx, org, run_id, forced);
  }
  Status RunOnce(const Context& ctx, std::string_view job) const override {
    KORVEL_FAKE_JOB(f.RunOnce, "jobs: RunOnce", ctx, job);
  }
  Result<std::vector<NodeVerdict>> ConvergeOrgNow(const Context& ctx,
                                                  const OrgID& org) const override {
    KORVEL_FAKE_JOB(f.ConvergeOrgNow, "jobs: ConvergeOrgNow", ctx, org);
  }
  Result<std::optional<PlacementReport>> ReconcilePlacement(const Context& ctx) const override {
    KORVEL_FAKE_JOB(f.ReconcilePlacement, "jobs: ReconcilePlacement", ctx);
  }
  Result<ReplaceResult> ReplacePlacement(const Context& ctx,
                                         const PlacementAsk& ask) const override {
    KORVEL_FAKE_JOB(f.ReplacePlacement, "jobs: ReplacePlacement", ctx, ask);
  }
  Result<RestartResult> RestartPlacement(const Context& ctx,
                                         const PlacementAsk& ask) const override {
    KORVEL_FAKE_JOB(f.RestartPlacement, "jobs: RestartPlacement", ctx, ask);
  }
  Result<RingsMirror> SyncRings(const Context& ctx) const override {
    KORVEL_FAKE_JOB(f.SyncRings, "the rings synchronisation", ctx);
  }
  Result<Rollout> StartEdgeRollout(const Context& ctx, std::string_view version,
                                   std::string_view digest, int64_t batch,
                                   std::string_view actor) const override {
    if (!f.Gate) return NoJobs()->StartEdgeRollout(ctx, version, digest, batch, actor);
    KORVEL_FAKE_JOB(f.Gate->Start, "the edge release gate's Start", ctx, version, digest, batch,
                    actor);
  }
  Result<core::AuditLockReport> AuditLockReport(const Context& ctx) const override {
    KORVEL_FAKE_JOB(f.AuditLockReport, "AuditLockReport", ctx);
  }
  Result<BugWatchCounts> BugWatchNow(const Context& ctx) const override {
    KORVEL_FAKE_JOB(f.BugWatchNow, "jobs BugWatchNow", ctx);
  }
};

#undef KORVEL_FAKE_JOB

// The functions of the core's fake job runner, installed on first use.
inline JobFuncs& FakeJobs(Core& c) {
  if (auto* have = dynamic_cast<const FuncJobs*>(c.Jobs.get()))
    return const_cast<FuncJobs*>(have)->f;
  auto fake = std::make_shared<FuncJobs>();
  c.Jobs = fake;
  return fake->f;
}

}  // namespace korvel::core::ports::testing
