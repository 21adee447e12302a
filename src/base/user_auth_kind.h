// How a request's person proved who they are: the kind of its auth record,
// read where the request's check needs it (an unknown text is its own error,
// so each check keeps the refusal it gives any kind but its own) and written
// as the same text wherever the record goes out. Values; safe from any
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/enum_text.h"
#include "base/error.h"

namespace korvel {

// A sign-in through the org's identity provider, or a passkey's assertion.
enum class UserAuthKind : uint8_t {
  kOIDC,
  kPasskey,
};

inline const Error kErrUnknownUserAuthKind = NewError("unknown auth kind");

// The wire texts, in the order of the enumerators.
template <>
struct EnumTexts<UserAuthKind> {
  static constexpr std::array<std::string_view, 2> kTexts{"oidc", "passkey"};
  static const Error& Unknown() { return kErrUnknownUserAuthKind; }
};

}  // namespace korvel
