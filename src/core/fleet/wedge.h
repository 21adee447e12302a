// The wedge findings of an org, from the health its machines report at
// check-in: restarts of the overlay engine that didn't bring a silent
// lighthouse back while the restart breaker is open, lighthouses that a
// machine still misses while others reach them, and peer tunnels that keep
// dying. Read only; the doctor lists them, the wedge job raises them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/device_state.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/timefmt.h"
#include "core/service/finding.h"
#include "protocol/records.h"

namespace korvel::core {

struct Core;

// One machine with a readable health report.
struct WedgeRow {
  std::string Name;  // host name (else name) and " (<device id>)"
  DeviceKind Kind{};
  DeviceStatus Status{};
  std::optional<Time> LastSeen;
  protocol::Health Health;
};

// The rows of the org's devices in one org transaction, judged at the
// service clock's now with Core's TunnelFlapsMin. Only the store's error
// ends it; a health that doesn't decode leaves its machine out.
Result<std::vector<Finding>> WedgeFindings(Core& c, const Context& ctx, const OrgID& org);

// At most "wedge_unresolved", "lighthouse_partial" and "tunnel_flap", in
// that order, from the active people's machines seen within 30 minutes whose
// health passes CheckWedge; the flap threshold counts as at least 1.
std::vector<Finding> WedgeFindingsOf(Time now, const std::vector<WedgeRow>& rows,
                                     int64_t flap_threshold);

// Sorts the names (in place) and joins them with ", "; past ten, the first
// ten and " and <n> more".
std::string wedgeNames(std::vector<std::string>& names);

}  // namespace korvel::core
