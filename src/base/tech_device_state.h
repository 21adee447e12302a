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

// The stored texts, in the order of the enumerators.
template <>
struct EnumTexts<TechDeviceStatus> {
  static constexpr std::array<std::string_view, 4> kTexts{"pending", "approved", "dormant",
                                                          "revoked"};
  static const Error& Unknown() { return kErrUnknownTechDeviceStatus; }
};

}  // namespace korvel
