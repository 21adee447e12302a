// The operator's verb on the diagnostic window of a hosted edge instance
// (the window and its setting: core/docs/diag_window.h): it opens, moves or
// closes one. Setting a window bumps nothing: it reaches the instance with
// the next rendering of its documents.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/timefmt.h"

namespace korvel::core {

struct Core;

inline constexpr int64_t kEdgeDiagMaxMinutes = 60;

// Opens (minutes 1 to 60) or moves the window of one of the org's hosted
// instances to end that many minutes from now, or closes it (0), pruning
// the setting's expired entries; audited as "edge.diag". The end time, zero
// when closing.
Result<Time> SetEdgeDiag(Core& c, const Context& ctx, const OrgID& org_id, const DeviceID& device,
                         int64_t minutes, std::string_view actor);

// What SetEdgeDiag answers for a device no hosted instance of the org has:
// minutes out of range refused first, then the device as the operator typed
// it (one not of a device id's form too).
Error EdgeDiagNotPlaced(const OrgID& org_id, std::string_view device_as_typed, int64_t minutes);

}  // namespace korvel::core
