// A DNS name's state as a value: the text of the names table's state column
// and of the name verbs' state argument, read once where a row is read (an
// unknown text is an error there; the column's check admits only these) or
// where an argument enters (an unknown one is refused there), and written
// back as the same text wherever a name goes out (rows, JSON answers, audit
// details, messages). Values; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/enum_text.h"
#include "base/error.h"

namespace korvel {

// Who a name answers for: the org's own devices only, everyone behind the
// splash's sign-in, or everyone.
enum class NameState : uint8_t {
  kInternal,
  kGated,
  kPublic,
};

inline const Error kErrUnknownNameState = NewError("unknown name state");

// Each enumerator beside its stored text, in declared order.
template <>
struct EnumTexts<NameState> {
  static constexpr auto kList =
      std::to_array<EnumText<NameState>>({{NameState::kInternal, "internal"},
                                          {NameState::kGated, "gated"},
                                          {NameState::kPublic, "public"}});
  static const Error& Unknown() { return kErrUnknownNameState; }
};

}  // namespace korvel
