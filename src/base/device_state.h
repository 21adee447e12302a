// A device's status and kind as values: the texts of the devices table's
// status and kind columns, each read once where a row or a stored JSON row
// is read (an unknown text is an error there) and written back as the same
// text wherever the record goes out (rows, JSON answers, audit details,
// messages). Values; safe from any thread.
#pragma once

#include <fmt/format.h>

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvel {

namespace json {
class Writer;
}  // namespace json

// Where a device stands: its status column.
enum class DeviceStatus : uint8_t {
  kPending,
  kActive,
  kDormant,
  kSuspended,
  kRevoked,
  kDecommissioned,
  kMoved,
  kForgotten,
};

// What a device is: its kind column.
enum class DeviceKind : uint8_t {
  kEndpoint,
  kMobile,
  kLighthouse,
  kFedLighthouse,
  kRelay,
  kGateway,
  kSplash,
  kEdgeHost,  // an edge host: a protocol-only device of the edge operator org
};

// The stored texts: "pending", "active", ...; "endpoint", "mobile", ...
// (strings that live as long as the program).
const std::string& Text(DeviceStatus s);
const std::string& Text(DeviceKind k);

// Endpoint or mobile: a machine a person uses, which zones and people's
// grants apply to.
constexpr bool PeopleKind(DeviceKind k) {
  return k == DeviceKind::kEndpoint || k == DeviceKind::kMobile;
}

inline const Error kErrUnknownDeviceStatus = NewError("unknown device status");
inline const Error kErrUnknownDeviceKind = NewError("unknown device kind");

// The value of a stored text; kErrUnknownDeviceStatus / kErrUnknownDeviceKind
// (wrapped with the quoted text) for any other text.
Result<DeviceStatus> ParseDeviceStatus(std::string_view s);
Result<DeviceKind> ParseDeviceKind(std::string_view s);

// JSON: the stored text as a string.
void JsonWrite(json::Writer& w, DeviceStatus s);
void JsonWrite(json::Writer& w, DeviceKind k);
Status JsonRead(const boost::json::value& v, DeviceStatus& s);
Status JsonRead(const boost::json::value& v, DeviceKind& k);

}  // namespace korvel

// fmt prints the stored text, as messages and audit details always have.
template <>
struct fmt::formatter<korvel::DeviceStatus> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(korvel::DeviceStatus s, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(korvel::Text(s), ctx);
  }
};
template <>
struct fmt::formatter<korvel::DeviceKind> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(korvel::DeviceKind k, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(korvel::Text(k), ctx);
  }
};
