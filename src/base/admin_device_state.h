// An admin device's status as a value: the texts of the admin_devices
// table's status column, read once where a row is read (an unknown text is
// an error there) and written back as the same text wherever the record goes
// out (rows, JSON answers, audit details, messages). Values; safe from any
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/enum_text.h"
#include "base/error.h"

namespace korvel {

// Where a person's admin-signing computer stands in an org.
enum class AdminDeviceStatus : uint8_t {
  kPending,
  kApproved,
  kRevoked,
};

inline const Error kErrUnknownAdminDeviceStatus = NewError("unknown admin device status");

// Each enumerator beside its stored text, in declared order.
template <>
struct EnumTexts<AdminDeviceStatus> {
  static constexpr auto kList =
      std::to_array<EnumText<AdminDeviceStatus>>({{AdminDeviceStatus::kPending, "pending"},
                                                  {AdminDeviceStatus::kApproved, "approved"},
                                                  {AdminDeviceStatus::kRevoked, "revoked"}});
  static const Error& Unknown() { return kErrUnknownAdminDeviceStatus; }
};

// The value of a stored text; kErrUnknownAdminDeviceStatus (wrapped with the
// quoted text) for any other text.
inline Result<AdminDeviceStatus> ParseAdminDeviceStatus(std::string_view s) {
  return ParseEnum<AdminDeviceStatus>(s);
}

}  // namespace korvel
