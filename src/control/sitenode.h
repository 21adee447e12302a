// The site-node release gate, from edge.release, and its wiring into Core.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "control/config.h"
#include "control/releaseroot.h"
#include "core/core.h"

namespace korvel::control {

// The gate's alert and clear: the alarm sink's.
using GateAlert = std::function<void(const Context&, std::string_view org, std::string_view kind,
                                     std::string_view msg)>;
using GateClear = GateAlert;

struct SiteNodeGateSettings {
  std::string Version;  // this build's version
  VerifiedFetch Fetch;  // "korvel-site-node" releases, canary per accept_canary
  GateAlert Alert;
  GateClear Clear;
};

// The release root's refusal unchanged; none without a root key.
Result<std::optional<SiteNodeGateSettings>> siteNodeGate(const Config& cfg, const core::Core& c);

// Sets SiteNodeRequired of Core (whether this is a serving instance) in
// every case, then builds the gate with the sink's alert and clear; none
// means no wiring.
Result<std::optional<SiteNodeGateSettings>> wireSiteNode(const Config& cfg, core::Core& c,
                                                         GateAlert alert, GateClear clear);

}  // namespace korvel::control
