// An address reservation's state as a value: whether a device has claimed
// it. The reservation list answers its text; the client reads it once
// where it counts the list, a text it doesn't know being none. Values; safe
// from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/enum_text.h"
#include "base/error.h"

namespace korvel {

// No device holds the reservation yet, or one claimed it.
enum class ReservationState : uint8_t {
  kOpen,
  kClaimed,
};

inline const Error kErrUnknownReservationState = NewError("unknown reservation state");

// Each enumerator beside its text, in declared order.
template <>
struct EnumTexts<ReservationState> {
  static constexpr auto kList = std::to_array<EnumText<ReservationState>>(
      {{ReservationState::kOpen, "open"}, {ReservationState::kClaimed, "claimed"}});
  static const Error& Unknown() { return kErrUnknownReservationState; }
};

}  // namespace korvel
