/*
 * Tries the placement by device id first, so health is decoded only for a device that has none;
 * empty health text returns early and is never parsed.
 */
#include "core/device/underlay.h"

#include "base/json.h"
#include "protocol/records.h"
#include "store/db/models_devices.h"

namespace korvel::core {

std::vector<std::string> EdgeUnderlay(const std::map<std::string, PlacedInstance>& placed,
                                      const store::db::Device& d) {
  if (auto it = placed.find(d.id); it != placed.end())
    return it->second.Host.Underlay(it->second.Port);
  protocol::Health h;
  if (d.health.text.empty() || !json::Unmarshal(d.health.text, &h)) return {};
  return h.lan_addrs;
}

}  // namespace korvel::core
