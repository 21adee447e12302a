// An edge release rollout's states as values: the texts of the edge
// placements' rollout_state column and of the edge rollouts' state column,
// each read once where a row is read (an unknown text is an error there; the
// columns' checks admit only these) and written back as the same text
// wherever a placement or rollout goes out (rows, JSON answers, audit
// details, messages). Values; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/enum_text.h"
#include "base/error.h"

namespace korvel {

// Where one hosted instance stands in a rollout: settled on its image,
// restarting onto a new one, moved directly (without a restart of its
// own), or failed to come back.
enum class PlacementRollout : uint8_t {
  kIdle,
  kRestarting,
  kDirect,
  kFailed,
};

// A rollout of one image across the hosted instances: running (at most
// one at a time), done or aborted.
enum class RolloutState : uint8_t {
  kRunning,
  kDone,
  kAborted,
};

inline const Error kErrUnknownPlacementRollout = NewError("unknown placement rollout state");
inline const Error kErrUnknownRolloutState = NewError("unknown rollout state");

// Each enumerator beside its stored text, in declared order.
template <>
struct EnumTexts<PlacementRollout> {
  static constexpr auto kList =
      std::to_array<EnumText<PlacementRollout>>({{PlacementRollout::kIdle, "idle"},
                                                 {PlacementRollout::kRestarting, "restarting"},
                                                 {PlacementRollout::kDirect, "direct"},
                                                 {PlacementRollout::kFailed, "failed"}});
  static const Error& Unknown() { return kErrUnknownPlacementRollout; }
};
template <>
struct EnumTexts<RolloutState> {
  static constexpr auto kList =
      std::to_array<EnumText<RolloutState>>({{RolloutState::kRunning, "running"},
                                             {RolloutState::kDone, "done"},
                                             {RolloutState::kAborted, "aborted"}});
  static const Error& Unknown() { return kErrUnknownRolloutState; }
};

}  // namespace korvel
