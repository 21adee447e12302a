// A hosted edge instance's own status as a value: the state of the
// instance's run/status.json as the edge host reads it, once where the
// file is read (a file with any other text reads as unreadable). Values;
// safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/enum_text.h"
#include "base/error.h"

namespace korvel {

// Where an instance says it stands: starting up, listening on its port, or
// failed.
enum class InstanceStatus : uint8_t {
  kStarting,
  kListening,
  kFailed,
};

inline const Error kErrUnknownInstanceStatus = NewError("unknown instance status");

// Each enumerator beside its text, in declared order.
template <>
struct EnumTexts<InstanceStatus> {
  static constexpr auto kList =
      std::to_array<EnumText<InstanceStatus>>({{InstanceStatus::kStarting, "starting"},
                                               {InstanceStatus::kListening, "listening"},
                                               {InstanceStatus::kFailed, "failed"}});
  static const Error& Unknown() { return kErrUnknownInstanceStatus; }
};

}  // namespace korvel
