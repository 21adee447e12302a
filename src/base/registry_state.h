// An org's standing in the handle registry as a value: the text of the orgs
// table's registry_state column, read once where a row is read (an unknown
// text is an error there; the column's check admits only these) and written
// back as the same text wherever an org goes out (rows, JSON answers,
// messages). Values; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/enum_text.h"
#include "base/error.h"

namespace korvel {

// Whether the org's handle is in the registry: never sent, sent and held
// (waiting to be counted), or registered.
enum class RegistryState : uint8_t {
  kUnregistered,
  kPending,
  kRegistered,
};

inline const Error kErrUnknownRegistryState = NewError("unknown registry state");

// Each enumerator beside its stored text, in declared order.
template <>
struct EnumTexts<RegistryState> {
  static constexpr auto kList =
      std::to_array<EnumText<RegistryState>>({{RegistryState::kUnregistered, "unregistered"},
                                              {RegistryState::kPending, "pending"},
                                              {RegistryState::kRegistered, "registered"}});
  static const Error& Unknown() { return kErrUnknownRegistryState; }
};

}  // namespace korvel
