// An overlay CA's state as a value: the text of the cas table's state
// column, read once where a row is read (an unknown text is an error there;
// the column's check admits only these) and written back as the same text
// wherever a CA goes out (rows, JSON answers, messages). Values; safe from
// any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/enum_text.h"
#include "base/error.h"

namespace korvel {

// Where one of an org's CAs stands in a rotation: staged beside the active
// one, the active one that signs, retiring once a newer one took over, or
// retired.
enum class CaState : uint8_t {
  kStaged,
  kActive,
  kRetiring,
  kRetired,
};

// Staged or active: a CA whose certificates the overlay trusts going forward.
constexpr bool CaSigns(CaState s) { return s == CaState::kStaged || s == CaState::kActive; }

inline const Error kErrUnknownCaState = NewError("unknown CA state");

// Each enumerator beside its stored text, in declared order.
template <>
struct EnumTexts<CaState> {
  static constexpr auto kList = std::to_array<EnumText<CaState>>({{CaState::kStaged, "staged"},
                                                                  {CaState::kActive, "active"},
                                                                  {CaState::kRetiring, "retiring"},
                                                                  {CaState::kRetired, "retired"}});
  static const Error& Unknown() { return kErrUnknownCaState; }
};

}  // namespace korvel
