#include "control/alarms.h"

#include <fmt/format.h>

namespace korvel::control {

Status applyAlarms(const Config& cfg, core::Core& c) {
  if (!cfg.alarms) {
    c.TunnelFlapsMin = 0;
    return Ok();
  }
  int64_t v = cfg.alarms->tunnel_flaps_min;
  if (v < 0 || v > kMaxTunnelFlapsMin)
    return Fail(
        fmt::format("alarms.tunnel_flaps_min {} out of range (0-{})", v, kMaxTunnelFlapsMin));
  c.TunnelFlapsMin = v;
  return Ok();
}

}  // namespace korvel::control
