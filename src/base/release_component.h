// A released component's name as a value: the text a device reports a
// failed update of, and a release ring's component, read where the report
// or the request is checked (an unknown text is its own error, so each check
// keeps its refusal) and written as the same text wherever it goes out.
// Values; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/enum_text.h"
#include "base/error.h"

namespace korvel {

// The device agent, or the overlay engine it runs.
enum class ReleaseComponent : uint8_t {
  kAgent,
  kDadaze,
};

inline const Error kErrUnknownReleaseComponent = NewError("unknown release component");

// The texts, in the order of the enumerators.
template <>
struct EnumTexts<ReleaseComponent> {
  static constexpr auto kList = std::to_array<EnumText<ReleaseComponent>>(
      {{ReleaseComponent::kAgent, "agent"}, {ReleaseComponent::kDadaze, "dadaze"}});
  static const Error& Unknown() { return kErrUnknownReleaseComponent; }
};

}  // namespace korvel
