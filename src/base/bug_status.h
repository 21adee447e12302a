// A bug report's status as a value: the texts of the bug_reports table's
// status column, read once where a row is read (an unknown text is an error
// there) and written back as the same text wherever the report goes out.
// Values; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/enum_text.h"
#include "base/error.h"

namespace korvel {

// Where a bug report stands: queued to be filed, filed at the tracker and
// along its fix, withdrawn by the org, or removed from the tracker.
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

inline const Error kErrUnknownBugStatus = NewError("unknown bug status");

// The stored texts, in the order of the enumerators.
template <>
struct EnumTexts<BugStatus> {
  static constexpr std::array<std::string_view, 8> kTexts{
      "queued", "filed", "triaged", "in_fix", "fixed_beta", "fixed", "withdrawn", "removed"};
  static const Error& Unknown() { return kErrUnknownBugStatus; }
};

}  // namespace korvel
