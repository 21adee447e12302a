// A tech device's status as a value: the texts of the tech_devices table's
// status column, read once where a row is read (an unknown text is an error
// there) and written back as the same text wherever the record goes out
// (rows, JSON answers, audit details, messages). Values; safe from any
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/enum_text.h"
#include "base/error.h"

namespace korvel {

// Where a person's computer key that may mint tech certificates stands in
// an org.
enum class TechDeviceStatus : uint8_t {
  kPending,
  kApproved,
  kDormant,
  kRevoked,
};

inline const Error kErrUnknownTechDeviceStatus = NewError("unknown tech device status");

// Each enumerator beside its stored text, in declared order.
template <>
struct EnumTexts<TechDeviceStatus> {
  static constexpr auto kList =
      std::to_array<EnumText<TechDeviceStatus>>({{TechDeviceStatus::kPending, "pending"},
                                                 {TechDeviceStatus::kApproved, "approved"},
                                                 {TechDeviceStatus::kDormant, "dormant"},
                                                 {TechDeviceStatus::kRevoked, "revoked"}});
  static const Error& Unknown() { return kErrUnknownTechDeviceStatus; }
};

}  // namespace korvel
