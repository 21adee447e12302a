// What a line of the tech agent's JSON output is: its "kind", read where a
// line is taken (a kind this client doesn't know, one a later agent adds
// included, is its own error, and such a line is passed over). Values; safe
// from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/enum_text.h"
#include "base/error.h"

namespace korvel {

// A verb's result, or a progress line for the log.
enum class AgentLineKind : uint8_t {
  kResult,
  kLog,
};

inline const Error kErrUnknownAgentLineKind = NewError("unknown agent line kind");

// The texts, in the order of the enumerators.
template <>
struct EnumTexts<AgentLineKind> {
  static constexpr auto kList = std::to_array<EnumText<AgentLineKind>>(
      {{AgentLineKind::kResult, "result"}, {AgentLineKind::kLog, "log"}});
  static const Error& Unknown() { return kErrUnknownAgentLineKind; }
};

}  // namespace korvel
