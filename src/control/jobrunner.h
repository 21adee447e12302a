// The control role's job runner: its parts from the configuration's job
// sections with the alarm sink behind its alarms and heartbeat, and the
// core's job port over it.
#pragma once

#include <memory>
#include <string>

#include "alarm/sink.h"
#include "base/error.h"
#include "control/config.h"
#include "core/core.h"
#include "core/ports/jobs.h"
#include "jobs/runner.h"

namespace korvel::release {
class Gate;
}

namespace korvel::control {

// A runner's parts on c: the sink as Alerts and Heart, the build label,
// the expiry watch of c's endpoints, and the escrow lister, vault and
// registry mirror of escrow_check, vault_copy and registry_mirror (their
// refusals unchanged). The rest of start-up adds the parts it builds.
Result<jobs::Deps> runnerDeps(const Config& cfg, core::Core& c, std::shared_ptr<alarm::Sink> sink,
                              std::string build);

// Lets the runner's expiry watch read the end of the trust file the edge
// release gate last verified.
void watchTrust(jobs::Deps& deps, std::shared_ptr<const release::Gate> gate);

// The core's job port over the runner: RunOnce, the reaper's plan and
// apply, the placement reconcile, replace and restart, the org's
// convergence verdicts, the bug watch, the rings sync and the audit-lock
// report (answers as JSON), and the edge rollouts of the edge release gate
// (null: edge is off, refused as the port's default does).
std::shared_ptr<const core::ports::Jobs> jobsPort(std::shared_ptr<jobs::Runner> runner,
                                                  std::shared_ptr<release::Gate> edge_gate);

}  // namespace korvel::control
