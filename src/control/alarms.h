// The alarm thresholds of Core, from the configuration's alarms section.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "control/config.h"
#include "core/core.h"

namespace korvel::control {

// The largest tunnel-flap threshold.
inline constexpr int64_t kMaxTunnelFlapsMin = 4096;

// Sets TunnelFlapsMin of Core: 0 without an alarms section, else
// alarms.tunnel_flaps_min, which must lie in 0..4096 ("alarms.tunnel_flaps_min
// %d out of range (0-4096)"; Core is then left as it was).
Status applyAlarms(const Config& cfg, core::Core& c);

}  // namespace korvel::control
