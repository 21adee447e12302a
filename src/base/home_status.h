// A home org's word on a person's key as a value: the texts of a home's
// signed answers and statements, of its notices and of the home_approvals
// table's status column, read once where a row or a verified answer is read
// (an unknown text is an error there) and written back as the same text
// wherever the answer goes out (rows, answers, messages). Values; safe from
// any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/enum_text.h"
#include "base/error.h"

namespace korvel {

// Approved for work elsewhere; waiting for approval; revoked; blocked or
// retired at home; or no standing at all.
enum class HomeStatus : uint8_t {
  kApproved,
  kPending,
  kRevoked,
  kBlocked,
  kRetired,
  kNone,
};

inline const Error kErrUnknownHomeStatus = NewError("unknown home status");

// Each enumerator beside its stored text, in declared order.
template <>
struct EnumTexts<HomeStatus> {
  static constexpr auto kList =
      std::to_array<EnumText<HomeStatus>>({{HomeStatus::kApproved, "approved"},
                                           {HomeStatus::kPending, "pending"},
                                           {HomeStatus::kRevoked, "revoked"},
                                           {HomeStatus::kBlocked, "blocked"},
                                           {HomeStatus::kRetired, "retired"},
                                           {HomeStatus::kNone, "none"}});
  static const Error& Unknown() { return kErrUnknownHomeStatus; }
};

}  // namespace korvel
