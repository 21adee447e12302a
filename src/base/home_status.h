// A person's key's standing at its home org as a value: the texts of the
// status the home's signed answers and statements carry, read once where the
// standing is worked out or an answer is read (an unknown text is an error
// there) and written back as the same text wherever the standing goes out
// (answers, statements, audit details, messages). Values; safe from any
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/enum_text.h"
#include "base/error.h"

namespace korvel {

// What the home says of a key: approved for the kind asked, waiting for an
// approval, revoked, blocked by the home, retired, or unknown to it.
enum class HomeStatus : uint8_t {
  kApproved,
  kPending,
  kRevoked,
  kBlocked,
  kRetired,
  kNone,
};

inline const Error kErrUnknownHomeStatus = NewError("unknown home status");

// The stored texts, in the order of the enumerators.
template <>
struct EnumTexts<HomeStatus> {
  static constexpr std::array<std::string_view, 6> kTexts{"approved", "pending", "revoked",
                                                          "blocked",  "retired", "none"};
  static const Error& Unknown() { return kErrUnknownHomeStatus; }
};

}  // namespace korvel
