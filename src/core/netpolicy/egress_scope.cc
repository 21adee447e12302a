/*
 * Turns a device_scope text into an EgressScope and matches one device against it by a fixed order
 * of precedence.
 */
#include "core/netpolicy/egress_scope.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/json.h"

namespace korvel::core {

Result<EgressScope> ParseEgressScope(std::string_view text) {
  EgressScope s;
  if (Status st = json::Unmarshal(text, &s); !st)
    return Fail(
        Error::Wrapped(fmt::format("device_scope {}: {}", text, st.error().text()), st.error()));
  return s;
}

bool EgressScopeCovers(const EgressScope& scope, const db::Device& device) {
  if (scope.org_wide) return true;
  if (!scope.groups.empty() || !scope.devices.empty()) {
    if (std::find(scope.devices.begin(), scope.devices.end(), device.id) != scope.devices.end())
      return true;
    for (const std::string& g : device.groups)
      if (std::find(scope.groups.begin(), scope.groups.end(), g) != scope.groups.end()) return true;
    return false;
  }
  if (!scope.ips.empty()) {
    if (!device.v4_addr) return false;
    return std::find(scope.ips.begin(), scope.ips.end(), device.v4_addr->String()) !=
           scope.ips.end();
  }
  return true;
}

}  // namespace korvel::core
