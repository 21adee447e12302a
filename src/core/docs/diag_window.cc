/*
 * Finds one device's window by parsing the org's whole setting on each call; EdgeDiagWindows drops
 * entries that aren't strings, so one bad entry doesn't close the windows of other devices.
 */
#include "core/docs/diag_window.h"

#include <boost/json.hpp>
#include <chrono>

#include "base/error.h"
#include "base/json.h"

namespace korvel::core {

std::map<std::string, std::string> EdgeDiagWindows(std::string_view value) {
  std::map<std::string, std::string> out;
  Result<boost::json::value> v = json::Parse(value);
  if (!v || !v->is_object()) return out;
  for (const auto& [k, e] : v->as_object())
    if (e.is_string()) out.emplace(std::string(k), std::string(e.as_string()));
  return out;
}

Time EdgeDiagUntil(const std::map<std::string, std::string, std::less<>>& settings,
                   const DeviceID& device_id, Time now) {
  auto it = settings.find(kEdgeDiagSetting);
  if (it == settings.end()) return Time{};
  std::map<std::string, std::string> open = EdgeDiagWindows(it->second);
  auto entry = open.find(device_id.Text());
  if (entry == open.end()) return Time{};
  Result<Time> until = ParseRFC3339(entry->second);
  // At 20:00:00 an end of 20:00:00 is already closed, 21:00:00 is open and 21:00:01 is closed.
  if (!until || *until <= now || *until > now + std::chrono::hours(1)) return Time{};
  return *until;
}

}  // namespace korvel::core
