// The edge placement and probe jobs.
#include <utility>

#include "base/log.h"
#include "core/core.h"
#include "core/ports/integrations.h"
#include "core/ports/releases.h"
#include "jobs/runner.h"

namespace korvel::jobs {

namespace placement = edge::placement;

placement::Reconciler Runner::Placement() {
  placement::Reconciler r;
  r.Core = Core;
  r.Alert = [this](const Context& ctx, std::string_view org, std::string_view kind,
                   std::string_view msg) { alert(ctx, org, kind, msg); };
  r.AlertAs = [this](const Context& ctx, std::string_view org, std::string_view kind,
                     std::string_view subject,
                     std::string_view msg) { alertAs(ctx, org, kind, subject, msg); };
  r.Hold = [this](const Context& ctx, std::string_view org, std::string_view subject) {
    holdAlarms(ctx, org, subject);
  };
  r.Now = Now;
  if (Grants)
    // A failed re-sign is only logged: the pass goes on.
    r.FedLive = [g = Grants](const Context& ctx, std::string_view org) {
      if (Status st = g(ctx, org); !st)
        Logf("jobs: grant re-sign after a federation lighthouse went live in {}: {}", org,
             st.error().text());
    };
  r.Releases = EdgeReleases;
  r.Events = &rolloutEv;
  return r;
}

Status Runner::EdgePlacement(const Context& ctx) { return ReconcilePlacement(ctx).err; }

core::Answered<std::optional<placement::Report>> Runner::ReconcilePlacement(const Context& ctx) {
  std::lock_guard lock(placementMu);
  return Placement().Reconcile(ctx);
}

Result<placement::ReplaceResult> Runner::ReplacePlacement(const Context& ctx,
                                                          const placement::ReplaceReq& req) {
  std::lock_guard lock(placementMu);
  return Placement().Replace(ctx, req);
}

Result<placement::RestartResult> Runner::RestartPlacement(const Context& ctx,
                                                          const placement::RestartReq& req) {
  std::lock_guard lock(placementMu);
  return Placement().Restart(ctx, req);
}

Status Runner::EdgeProbe(const Context& ctx) {
  if (!Core->EdgeProbe) return Ok();
  std::call_once(proberOnce, [this] {
    auto p = std::make_unique<placement::Prober>();
    p->Core = Core;
    p->Alert = [this](const Context& ctx, std::string_view org, std::string_view kind,
                      std::string_view text) { alert(ctx, org, kind, text); };
    p->Notify = [c = Core](const Context& ctx, std::string_view org, std::string_view kind,
                           std::string_view text) {
      c->Integrations->Notify(ctx, org, kind, text);
    };
    p->Now = Now;
    prober = std::move(p);
  });
  return prober->Probe(ctx);
}

}  // namespace korvel::jobs
