// An admin device's standing for a person in an org as a value: what the
// sign-in, the session and the views answer for a key (the org's own row's
// status, a lapsed request, no row, or an outside person's home's word),
// worked out once and written back as the same text wherever it goes out
// (JSON answers, messages). Values; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/admin_device_state.h"
#include "base/enum_text.h"
#include "base/error.h"

namespace korvel {

// Whether a key signs as the person's approved admin device in an org:
// no row (or no word from the home), waiting, approved, revoked, or a
// waiting request that lapsed.
enum class AdminDeviceVerdict : uint8_t {
  kNone,
  kPending,
  kApproved,
  kRevoked,
  kExpired,
};

inline const Error kErrUnknownAdminDeviceVerdict = NewError("unknown admin device verdict");

// The texts, in the order of the enumerators.
template <>
struct EnumTexts<AdminDeviceVerdict> {
  static constexpr auto kList =
      std::to_array<EnumText<AdminDeviceVerdict>>({{AdminDeviceVerdict::kNone, "none"},
                                                   {AdminDeviceVerdict::kPending, "pending"},
                                                   {AdminDeviceVerdict::kApproved, "approved"},
                                                   {AdminDeviceVerdict::kRevoked, "revoked"},
                                                   {AdminDeviceVerdict::kExpired, "expired"}});
  static const Error& Unknown() { return kErrUnknownAdminDeviceVerdict; }
};

// The verdict a row's status gives.
constexpr AdminDeviceVerdict VerdictOf(AdminDeviceStatus s) {
  switch (s) {
    case AdminDeviceStatus::kPending:
      return AdminDeviceVerdict::kPending;
    case AdminDeviceStatus::kApproved:
      return AdminDeviceVerdict::kApproved;
    case AdminDeviceStatus::kRevoked:
      return AdminDeviceVerdict::kRevoked;
  }
  return AdminDeviceVerdict::kNone;
}

}  // namespace korvel
