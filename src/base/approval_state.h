// An approval's state as a value: the text of the approvals table's state
// column, read once where a row is read (an unknown text is an error there;
// the column's check admits only these) and written back as the same text
// wherever an approval goes out (rows, JSON answers, messages). Values; safe
// from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/enum_text.h"
#include "base/error.h"

namespace korvel {

// Where one approval stands: waiting for its decider, approved or denied,
// used up by the operation it approved, or lapsed undecided.
enum class ApprovalState : uint8_t {
  kPending,
  kApproved,
  kDenied,
  kUsed,
  kExpired,
};

inline const Error kErrUnknownApprovalState = NewError("unknown approval state");

// Each enumerator beside its stored text, in declared order.
template <>
struct EnumTexts<ApprovalState> {
  static constexpr auto kList =
      std::to_array<EnumText<ApprovalState>>({{ApprovalState::kPending, "pending"},
                                              {ApprovalState::kApproved, "approved"},
                                              {ApprovalState::kDenied, "denied"},
                                              {ApprovalState::kUsed, "used"},
                                              {ApprovalState::kExpired, "expired"}});
  static const Error& Unknown() { return kErrUnknownApprovalState; }
};

}  // namespace korvel
