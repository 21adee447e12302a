// The edge placement and probe jobs.
#include <utility>

#include "base/log.h"
#include "core/core.h"
#include "core/ports/integrations.h"
#include "core/ports/releases.h"
#include "jobs/runner.h"

namespace korvel::jobs {

namespace placement = edge::placement;

placement::Reconciler Placement(Env& env) {
  placement::Reconciler r;
  r.Core = env.Core;
  r.Alert = [&env](const Context& ctx, std::string_view org, std::string_view kind,
                   std::string_view msg) { env.alert(ctx, org, kind, msg); };
  r.AlertAs = [&env](const Context& ctx, std::string_view org, std::string_view kind,
                     std::string_view subject,
                     std::string_view msg) { env.alertAs(ctx, org, kind, subject, msg); };
  r.Hold = [&env](const Context& ctx, std::string_view org, std::string_view subject) {
    env.holdAlarms(ctx, org, subject);
  };
  r.Now = [c = env.Clock.get()] { return c->Now(); };
  // A failed re-sign is only logged: the pass goes on.
  r.FedLive = [g = env.Grants.get()](const Context& ctx, std::string_view org) {
    if (Status st = g->Refresh(ctx, org); !st)
      Logf("jobs: grant re-sign after a federation lighthouse went live in {}: {}", org,
           st.error().text());
  };
  r.Releases = env.EdgeReleases.get();
  r.Events = &env.rolloutEv;
  return r;
}

Status EdgePlacement(Env& env, const Context& ctx) { return ReconcilePlacement(env, ctx).err; }

core::Answered<std::optional<placement::Report>> ReconcilePlacement(Env& env, const Context& ctx) {
  MutexLock lock(env.placementMu);
  return Placement(env).Reconcile(ctx);
}

Result<placement::ReplaceResult> ReplacePlacement(Env& env, const Context& ctx,
                                                  const placement::ReplaceReq& req) {
  MutexLock lock(env.placementMu);
  return Placement(env).Replace(ctx, req);
}

Result<placement::RestartResult> RestartPlacement(Env& env, const Context& ctx,
                                                  const placement::RestartReq& req) {
  MutexLock lock(env.placementMu);
  return Placement(env).Restart(ctx, req);
}

Status EdgeProbe(Env& env, const Context& ctx) {
  if (!env.Core->EdgeProbe) return Ok();
  std::call_once(env.proberOnce, [&env] {
    auto p = std::make_unique<placement::Prober>();
    p->Core = env.Core;
    p->Alert = [&env](const Context& ctx, std::string_view org, std::string_view kind,
                      std::string_view text) { env.alert(ctx, org, kind, text); };
    p->Notify = [c = env.Core](const Context& ctx, std::string_view org, std::string_view kind,
                               std::string_view text) {
      c->Integrations->Notify(ctx, org, kind, text);
    };
    p->Now = [c = env.Clock.get()] { return c->Now(); };
    env.prober = std::move(p);
  });
  return env.prober->Probe(ctx);
}

}  // namespace korvel::jobs
