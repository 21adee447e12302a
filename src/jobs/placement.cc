// The edge placement and probe jobs.
#include "jobs/placement.h"

#include <memory>
#include <utility>

#include "base/ids.h"
#include "base/log.h"
#include "core/core.h"
#include "core/org/orgs.h"
#include "core/ports/releases.h"
#include "jobs/placement_state.h"
#include "jobs/runner.h"

namespace korvel::jobs {

namespace placement = edge::placement;

namespace {

// The placement passes' alarms in the runner's alarm state.
class EnvAlarms final : public placement::Alarms {
 public:
  explicit EnvAlarms(Env& env) : env_(env) {}
  void Alert(const Context& ctx, const std::optional<OrgID>& org, std::string_view kind,
             std::string_view msg) const override {
    env_.alert(ctx, org, kind, msg);
  }
  void AlertAs(const Context& ctx, const std::optional<OrgID>& org, std::string_view kind,
               std::string_view subject, std::string_view msg) const override {
    env_.alertAs(ctx, org, kind, subject, msg);
  }
  void Hold(const Context& ctx, const std::optional<OrgID>& org,
            std::string_view subject) const override {
    env_.holdAlarms(ctx, org, subject);
  }

 private:
  // Not owned: the Env must outlive this object. That matters most for the prober, which is kept
  // in the Env's placement state together with its alarms.
  Env& env_;
};

// The grants engine's refresh of the org. A failed re-sign is only logged:
// the pass goes on.
class RefreshGrants final : public placement::GrantResign {
 public:
  explicit RefreshGrants(std::shared_ptr<const GrantRefresher> grants)
      : grants_(std::move(grants)) {}
  void FedLive(const Context& ctx, const OrgID& org) const override {
    if (Status st = grants_->Refresh(ctx, org); !st)
      Logf("jobs: grant re-sign after a federation lighthouse went live in {}: {}", org,
           st.error().text());
  }

 private:
  std::shared_ptr<const GrantRefresher> grants_;
};

}  // namespace

// Builds a fresh Reconciler for each call. What carries over between calls is the events member of
// the placement state, which the Reconciler only points to, so callers take the placement state's
// mutex first and hold it until their operation is done.
placement::Reconciler Placement(Env& env) {
  placement::Reconciler r{.Core = env.core()};
  r.Alarms = std::make_shared<EnvAlarms>(env);
  r.Now = env.clock();
  r.Grants = std::make_shared<RefreshGrants>(env.grants().get());
  r.Releases = env.edgeReleases().get();
  r.Events = &env.placementState().events;
  return r;
}

Status EdgePlacement(Env& env, const Context& ctx) { return ReconcilePlacement(env, ctx).err; }

core::Answered<std::optional<placement::Report>> ReconcilePlacement(Env& env, const Context& ctx) {
  // Reconcile, Replace and Restart take this same mutex, so only one of them works on the shared
  // events at a time. A caller that already holds it must not call any of the three.
  MutexLock lock(env.placementState().mu);
  return Placement(env).Reconcile(ctx);
}

Result<placement::ReplaceResult> ReplacePlacement(Env& env, const Context& ctx,
                                                  const placement::ReplaceReq& req) {
  MutexLock lock(env.placementState().mu);
  return Placement(env).Replace(ctx, req);
}

Result<placement::RestartResult> RestartPlacement(Env& env, const Context& ctx,
                                                  const placement::RestartReq& req) {
  MutexLock lock(env.placementState().mu);
  return Placement(env).Restart(ctx, req);
}

Status EdgeProbe(Env& env, const Context& ctx) {
  if (!env.core().EdgeProbe) return Ok();
  PlacementState& s = env.placementState();
  // Unlike the Reconciler, the Prober is built once and kept for later probes. It is stored only
  // after its alarms and clock are set, and if building it throws, call_once leaves the flag unset
  // and the next probe tries again. Concurrent first calls wait here until it is ready.
  std::call_once(s.proberOnce, [&env, &s] {
    auto p = std::make_unique<placement::Prober>(env.core());
    p->Alarms = std::make_shared<EnvAlarms>(env);
    p->Now = env.clock();
    s.prober = std::move(p);
  });
  return s.prober->Probe(ctx);
}

}  // namespace korvel::jobs
