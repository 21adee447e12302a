// An org deletion's state as a value: the text of the org_deletions table's
// state column, read once where a row is read (an unknown text is an error
// there; the column's check admits only these) and written back as the same
// text wherever a deletion goes out (rows, JSON answers, messages). Values;
// safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/enum_text.h"
#include "base/error.h"

namespace korvel {

// Where one deletion of an org stands: inside its window (it may still be
// cancelled), purging past it, done, or cancelled.
enum class DeletionState : uint8_t {
  kLeaving,
  kPurging,
  kDeleted,
  kCancelled,
};

inline const Error kErrUnknownDeletionState = NewError("unknown deletion state");

// Each enumerator beside its stored text, in declared order.
template <>
struct EnumTexts<DeletionState> {
  static constexpr auto kList =
      std::to_array<EnumText<DeletionState>>({{DeletionState::kLeaving, "leaving"},
                                              {DeletionState::kPurging, "purging"},
                                              {DeletionState::kDeleted, "deleted"},
                                              {DeletionState::kCancelled, "cancelled"}});
  static const Error& Unknown() { return kErrUnknownDeletionState; }
};

}  // namespace korvel
