// A device's status and kind as values: the texts of the devices table's
// status and kind columns, each read once where a row or a stored JSON row
// is read (an unknown text is an error there) and written back as the same
// text wherever the record goes out (rows, JSON answers, audit details,
// messages). Values; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/enum_text.h"
#include "base/error.h"

namespace korvel {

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

// Endpoint or mobile: a machine a person uses, which zones and people's
// grants apply to.
constexpr bool PeopleKind(DeviceKind k) {
  return k == DeviceKind::kEndpoint || k == DeviceKind::kMobile;
}

inline const Error kErrUnknownDeviceStatus = NewError("unknown device status");
inline const Error kErrUnknownDeviceKind = NewError("unknown device kind");

// Each enumerator beside its stored text, in declared order.
template <>
struct EnumTexts<DeviceStatus> {
  static constexpr auto kList =
      std::to_array<EnumText<DeviceStatus>>({{DeviceStatus::kPending, "pending"},
                                             {DeviceStatus::kActive, "active"},
                                             {DeviceStatus::kDormant, "dormant"},
                                             {DeviceStatus::kSuspended, "suspended"},
                                             {DeviceStatus::kRevoked, "revoked"},
                                             {DeviceStatus::kDecommissioned, "decommissioned"},
                                             {DeviceStatus::kMoved, "moved"},
                                             {DeviceStatus::kForgotten, "forgotten"}});
  static const Error& Unknown() { return kErrUnknownDeviceStatus; }
};
template <>
struct EnumTexts<DeviceKind> {
  static constexpr auto kList =
      std::to_array<EnumText<DeviceKind>>({{DeviceKind::kEndpoint, "endpoint"},
                                           {DeviceKind::kMobile, "mobile"},
                                           {DeviceKind::kLighthouse, "lighthouse"},
                                           {DeviceKind::kFedLighthouse, "fedlighthouse"},
                                           {DeviceKind::kRelay, "relay"},
                                           {DeviceKind::kGateway, "gateway"},
                                           {DeviceKind::kSplash, "splash"},
                                           {DeviceKind::kEdgeHost, "edgehost"}});
  static const Error& Unknown() { return kErrUnknownDeviceKind; }
};

// The value of a stored text; kErrUnknownDeviceStatus / kErrUnknownDeviceKind
// (wrapped with the quoted text) for any other text.
inline Result<DeviceStatus> ParseDeviceStatus(std::string_view s) {
  return ParseEnum<DeviceStatus>(s);
}
inline Result<DeviceKind> ParseDeviceKind(std::string_view s) { return ParseEnum<DeviceKind>(s); }

}  // namespace korvel
