// The diagnostic window of a hosted edge instance: while it is open (at
// most an hour), the instance writes extra diagnostics. The open windows of
// an org live in its "edge_diag" setting, one JSON object of device id to
// end time (RFC 3339, UTC, whole seconds); the renderer asks whether a
// device's window is open, and the operator's verb opens, moves or closes
// one. Setting a window bumps nothing: it reaches the instance with the
// next rendering of its documents.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace korvel::core {

struct Core;

inline constexpr int64_t kEdgeDiagMaxMinutes = 60;

// The end of the device's window when it is open (after now, at most an
// hour ahead); the zero time when closed. No setting, a value that is not
// an object of texts, no entry or an unreadable time all mean closed.
Time EdgeDiagUntil(const std::map<std::string, std::string, std::less<>>& settings,
                   std::string_view device_id, Time now);

// Opens (minutes 1 to 60) or moves the window of one of the org's hosted
// instances to end that many minutes from now, or closes it (0), pruning
// the setting's expired entries; audited as "edge.diag". The end time, zero
// when closing.
Result<Time> SetEdgeDiag(Core& c, const Context& ctx, std::string_view org_id,
                         std::string_view device_id, int64_t minutes, std::string_view actor);

}  // namespace korvel::core
