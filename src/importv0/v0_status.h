// The states of a v0 export's rows as values, read once where a row is
// planned (an unknown text is that row's problem there): a device row's
// status (its role is base/v0_role.h's), and the kind of what a plan skips. Values; safe from any
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/enum_text.h"
#include "base/error.h"
#include "base/v0_role.h"

namespace korvel::importv0 {

// A v0 device row's status: an address being handed out or held back, or a
// device in one of the four states a native device keeps.
enum class V0DeviceStatus : uint8_t {
  kAllocating,
  kReserved,
  kActive,
  kDormant,
  kRevoked,
  kDecommissioned,
};

inline const Error kErrUnknownV0DeviceStatus = NewError("unknown v0 device status");

// What a skipped entry of the plan was.
enum class SkipKind : uint8_t {
  kDevice,
  kInfra,
  kName,
};

inline const Error kErrUnknownSkipKind = NewError("unknown skip kind");

// The stored text as JSON, found by argument lookup from this namespace.
using korvel::JsonRead;
using korvel::JsonWrite;

}  // namespace korvel::importv0

namespace korvel {

template <>
struct EnumTexts<importv0::V0DeviceStatus> {
  static constexpr auto kList = std::to_array<EnumText<importv0::V0DeviceStatus>>(
      {{importv0::V0DeviceStatus::kAllocating, "allocating"},
       {importv0::V0DeviceStatus::kReserved, "reserved"},
       {importv0::V0DeviceStatus::kActive, "active"},
       {importv0::V0DeviceStatus::kDormant, "dormant"},
       {importv0::V0DeviceStatus::kRevoked, "revoked"},
       {importv0::V0DeviceStatus::kDecommissioned, "decommissioned"}});
  static const Error& Unknown() { return importv0::kErrUnknownV0DeviceStatus; }
};

template <>
struct EnumTexts<importv0::SkipKind> {
  static constexpr auto kList =
      std::to_array<EnumText<importv0::SkipKind>>({{importv0::SkipKind::kDevice, "device"},
                                                   {importv0::SkipKind::kInfra, "infra"},
                                                   {importv0::SkipKind::kName, "name"}});
  static const Error& Unknown() { return importv0::kErrUnknownSkipKind; }
};

}  // namespace korvel
