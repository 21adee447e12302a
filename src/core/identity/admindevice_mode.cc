/*
 * Reads admin_device_approval as a JSON string and matches it against the known modes;
 * adminDeviceMode does so for the settings of the caller's transaction.
 */
#include "core/identity/admindevice_mode.h"

#include <algorithm>
#include <boost/json.hpp>

#include "base/json.h"

namespace korvel::core {

std::string adminDeviceModeOf(const SettingsMap& m) {
  auto it = m.find("admin_device_approval");
  if (it == m.end()) return std::string(kAdminDeviceAuto);
  Result<boost::json::value> v = json::Parse(it->second);
  if (v && v->is_string()) {
    std::string_view s = v->as_string();
    if (std::ranges::find(kAdminDeviceModes, s) != kAdminDeviceModes.end()) return std::string(s);
  }
  // Bad JSON, a value that isn't a string and an unknown word all end here, so a damaged setting
  // gives the strictest mode, though an absent one gives the loosest.
  return std::string(kAdminDeviceManual);
}

Result<std::string> adminDeviceMode(const Context& ctx, store::Tx& tx) {
  SettingsMap m = KORVEL_TRY(Settings(ctx, tx));
  return adminDeviceModeOf(m);
}

}  // namespace korvel::core
