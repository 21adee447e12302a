// The kind of a person's proof of identity in a signed request: the texts
// of its "kind" field, read once where the proof is checked (an unknown
// text is refused there). Values; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/enum_text.h"
#include "base/error.h"

namespace korvel {

// An SSO ID token with MFA, or a passkey's assertion.
enum class ProofKind : uint8_t {
  kOidc,
  kPasskey,
};

inline const Error kErrUnknownProofKind = NewError("unknown proof kind");

// The wire texts, in the order of the enumerators.
template <>
struct EnumTexts<ProofKind> {
  static constexpr auto kList = std::to_array<EnumText<ProofKind>>(
      {{ProofKind::kOidc, "oidc"}, {ProofKind::kPasskey, "passkey"}});
  static const Error& Unknown() { return kErrUnknownProofKind; }
};

}  // namespace korvel
