// A bug report's status and its watch state as values: the texts of the
// bug_reports table's status and watch_state columns, read once where a row is read (an unknown
// text is an error there) and written back as the same text wherever the record goes out (rows,
// JSON answers, audit details, messages). Values; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/enum_text.h"
#include "base/error.h"

namespace korvel {

// Where a bug report stands: waiting to be filed, filed upstream, triaged
// or in a fix there, fixed in a beta or a release, withdrawn by its
// reporter, or removed.
enum class BugStatus : uint8_t {
  kQueued,
  kFiled,
  kTriaged,
  kInFix,
  kFixedBeta,
  kFixed,
  kWithdrawn,
  kRemoved,
};

inline const Error kErrUnknownBugStatus = NewError("unknown bug report status");

// Each enumerator beside its stored text, in declared order.
template <>
struct EnumTexts<BugStatus> {
  static constexpr auto kList =
      std::to_array<EnumText<BugStatus>>({{BugStatus::kQueued, "queued"},
                                          {BugStatus::kFiled, "filed"},
                                          {BugStatus::kTriaged, "triaged"},
                                          {BugStatus::kInFix, "in_fix"},
                                          {BugStatus::kFixedBeta, "fixed_beta"},
                                          {BugStatus::kFixed, "fixed"},
                                          {BugStatus::kWithdrawn, "withdrawn"},
                                          {BugStatus::kRemoved, "removed"}});
  static const Error& Unknown() { return kErrUnknownBugStatus; }
};

// Where the watch of a filed report stands: not read yet, read and cased,
// waiting for a person, or dropped because its issue was edited.
enum class BugWatchState : uint8_t {
  kPending,
  kCased,
  kNeedsPerson,
  kDroppedEdited,
};

inline const Error kErrUnknownBugWatchState = NewError("unknown bug watch state");

template <>
struct EnumTexts<BugWatchState> {
  static constexpr auto kList =
      std::to_array<EnumText<BugWatchState>>({{BugWatchState::kPending, "pending"},
                                              {BugWatchState::kCased, "cased"},
                                              {BugWatchState::kNeedsPerson, "needs_person"},
                                              {BugWatchState::kDroppedEdited, "dropped_edited"}});
  static const Error& Unknown() { return kErrUnknownBugWatchState; }
};

}  // namespace korvel
