// An API key's state as a value: the text of the api_keys table's state
// column, read once where a row is read (an unknown text is an error there;
// the column's check admits only these) and written back as the same text
// wherever a key goes out (rows, JSON answers, messages). Values; safe from
// any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/enum_text.h"
#include "base/error.h"

namespace korvel {

// Where an org's API key stands: in use, revoked, past its end, or
// suspended (with its reason beside it).
enum class APIKeyState : uint8_t {
  kActive,
  kRevoked,
  kExpired,
  kSuspended,
};

inline const Error kErrUnknownAPIKeyState = NewError("unknown API key state");

// Each enumerator beside its stored text, in declared order.
template <>
struct EnumTexts<APIKeyState> {
  static constexpr auto kList =
      std::to_array<EnumText<APIKeyState>>({{APIKeyState::kActive, "active"},
                                            {APIKeyState::kRevoked, "revoked"},
                                            {APIKeyState::kExpired, "expired"},
                                            {APIKeyState::kSuspended, "suspended"}});
  static const Error& Unknown() { return kErrUnknownAPIKeyState; }
};

}  // namespace korvel
