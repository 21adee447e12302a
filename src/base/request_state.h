// A change request's state as a value: the text of the requests table's
// state column, read once where a row is read (an unknown text is an error
// there; the column's check admits only these) and written back as the same
// text wherever a request goes out (rows, JSON answers, messages). Values;
// safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/enum_text.h"
#include "base/error.h"

namespace korvel {

// Where one change request stands: waiting for a decider; approved as filed
// or with an edited item list; declined, withdrawn by its filer or expired
// undecided; carried out, or lapsed when carrying it out failed.
enum class RequestState : uint8_t {
  kPending,
  kApproved,
  kEditedApproved,
  kDeclined,
  kWithdrawn,
  kExpired,
  kFulfilled,
  kLapsed,
};

inline const Error kErrUnknownRequestState = NewError("unknown request state");

// Each enumerator beside its stored text, in declared order.
template <>
struct EnumTexts<RequestState> {
  static constexpr auto kList =
      std::to_array<EnumText<RequestState>>({{RequestState::kPending, "pending"},
                                             {RequestState::kApproved, "approved"},
                                             {RequestState::kEditedApproved, "edited-approved"},
                                             {RequestState::kDeclined, "declined"},
                                             {RequestState::kWithdrawn, "withdrawn"},
                                             {RequestState::kExpired, "expired"},
                                             {RequestState::kFulfilled, "fulfilled"},
                                             {RequestState::kLapsed, "lapsed"}});
  static const Error& Unknown() { return kErrUnknownRequestState; }
};

}  // namespace korvel
