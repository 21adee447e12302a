// The kinds of the ceremony's keys as a value, written as their names
// ("root", "recovery", "emergency") in files, sheets, messages and the
// share-set id's hash. Values; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/enum_text.h"
#include "base/error.h"

namespace korvel::ceremony {

// Root and emergency keys are Ed25519, the recovery key X25519 (HPKE).
enum class KeyKind : uint8_t {
  kRoot,
  kRecovery,
  kEmergency,
};

inline const Error kErrUnknownKeyKind = NewError("unknown key kind");

// The kind a name reads as; any other name is kErrUnknownKeyKind, with the
// text "unknown key kind "x" (root, recovery, emergency)".
Result<KeyKind> ParseKeyKind(std::string_view name);

}  // namespace korvel::ceremony

namespace korvel {

template <>
struct EnumTexts<ceremony::KeyKind> {
  static constexpr auto kList =
      std::to_array<EnumText<ceremony::KeyKind>>({{ceremony::KeyKind::kRoot, "root"},
                                                  {ceremony::KeyKind::kRecovery, "recovery"},
                                                  {ceremony::KeyKind::kEmergency, "emergency"}});
  static const Error& Unknown() { return ceremony::kErrUnknownKeyKind; }
};

}  // namespace korvel
