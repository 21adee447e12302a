// The states of a v0 export's rows as values, read once where a row is
// planned (an unknown text is that row's problem there): a device row's
// status and role, and the kind of what a plan skips. Values; safe from any
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/enum_text.h"
#include "base/error.h"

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

// What a v0 device or infra row is: one of the four endpoint roles, a
// tech's row, or one of the three edge kinds.
enum class V0Role : uint8_t {
  kUserDevice,
  kWorkstation,
  kServer,
  kExternal,
  kTech,
  kGateway,
  kRelay,
  kLighthouse,
};

// A gateway, relay or lighthouse: a row the edge plan takes up.
constexpr bool V0Infra(V0Role r) {
  return r == V0Role::kGateway || r == V0Role::kRelay || r == V0Role::kLighthouse;
}

inline const Error kErrUnknownV0Role = NewError("unknown v0 role");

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
struct EnumTexts<importv0::V0Role> {
  static constexpr auto kList =
      std::to_array<EnumText<importv0::V0Role>>({{importv0::V0Role::kUserDevice, "user-device"},
                                                 {importv0::V0Role::kWorkstation, "workstation"},
                                                 {importv0::V0Role::kServer, "server"},
                                                 {importv0::V0Role::kExternal, "external"},
                                                 {importv0::V0Role::kTech, "tech"},
                                                 {importv0::V0Role::kGateway, "gateway"},
                                                 {importv0::V0Role::kRelay, "relay"},
                                                 {importv0::V0Role::kLighthouse, "lighthouse"}});
  static const Error& Unknown() { return importv0::kErrUnknownV0Role; }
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
