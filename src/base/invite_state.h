// An invite's state as a value: what its row's revoked, used and expiry
// times say at a moment, written as its text wherever an invite goes out
// (JSON answers, messages). Values; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/enum_text.h"
#include "base/error.h"

namespace korvel {

// Where an invite stands: still usable, used, revoked, or past its end.
enum class InviteState : uint8_t {
  kOpen,
  kUsed,
  kRevoked,
  kExpired,
};

inline const Error kErrUnknownInviteState = NewError("unknown invite state");

// Each enumerator beside its text, in declared order.
template <>
struct EnumTexts<InviteState> {
  static constexpr auto kList =
      std::to_array<EnumText<InviteState>>({{InviteState::kOpen, "open"},
                                            {InviteState::kUsed, "used"},
                                            {InviteState::kRevoked, "revoked"},
                                            {InviteState::kExpired, "expired"}});
  static const Error& Unknown() { return kErrUnknownInviteState; }
};

}  // namespace korvel
