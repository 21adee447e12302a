// The agent install lines of Core, bound to the release root.
#pragma once

#include <memory>

#include "base/error.h"
#include "control/config.h"
#include "core/core.h"
#include "core/fleet/installlines.h"

namespace korvel::control {

// The release root's refusal unchanged; none without a root key; otherwise
// the install lines with the store location, refreshed from the store's
// "korvel-agent" releases (never canary), each fetch limited to 30 seconds.
Result<std::shared_ptr<core::AgentInstall>> agentInstall(const Config& cfg, const core::Core& c);

}  // namespace korvel::control
