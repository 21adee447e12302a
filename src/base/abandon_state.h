// An org abandon's outcome as a value: what the abandon answers in its
// state member, checked before it writes or after it committed, and
// written as the same text wherever the answer goes out. Values; safe from
// any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/enum_text.h"
#include "base/error.h"

namespace korvel {

// Checked and not yet carried out (a dry run, or a refusal before the
// commit), or committed: the org is gone.
enum class AbandonState : uint8_t {
  kWouldAbandon,
  kAbandoned,
};

inline const Error kErrUnknownAbandonState = NewError("unknown abandon state");

// Each enumerator beside its text, in declared order.
template <>
struct EnumTexts<AbandonState> {
  static constexpr auto kList = std::to_array<EnumText<AbandonState>>(
      {{AbandonState::kWouldAbandon, "would abandon"}, {AbandonState::kAbandoned, "abandoned"}});
  static const Error& Unknown() { return kErrUnknownAbandonState; }
};

}  // namespace korvel
