// The diagnostic window of a hosted edge instance as its render reads it:
// while it is open (at most an hour), the instance writes extra
// diagnostics. The open windows of an org live in its "edge_diag" setting,
// one JSON object of device id to end time (RFC 3339, UTC, whole seconds);
// the operator's verb (core/edge/diag.h) opens, moves or closes one. Pure
// functions; safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/ids.h"
#include "base/timefmt.h"

namespace korvel::core {

inline constexpr std::string_view kEdgeDiagSetting = "edge_diag";

// The entries of the setting's value that read as texts; an unreadable
// value has none.
std::map<std::string, std::string> EdgeDiagWindows(std::string_view value);

// The end of the device's window when it is open (after now, at most an
// hour ahead); the zero time when closed. No setting, a value that is not
// an object of texts, no entry or an unreadable time all mean closed.
Time EdgeDiagUntil(const std::map<std::string, std::string, std::less<>>& settings,
                   const DeviceID& device_id, Time now);

}  // namespace korvel::core
