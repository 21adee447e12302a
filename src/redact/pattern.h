// A compiled RE2 pattern (RE2 syntax: ASCII \d, \s and \b; leftmost-first,
// non-overlapping matches), built once and shared read-only; a pattern that
// fails to compile stops the process at start.
#pragma once

#include <re2/re2.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "redact/redact.h"

namespace korvel::redact::detail {

class Pattern {
 public:
  explicit Pattern(const std::string& p);
  const re2::RE2& re() const { return re_; }
  // Calls fn(groups, start) for every non-overlapping match from left to
  // right; fn answers false to stop.
  void Each(std::string_view text, const std::function<bool(const Groups&)>& fn) const;
  // The number of non-overlapping matches.
  size_t Count(std::string_view text) const;
  bool Matches(std::string_view text) const;
  bool Whole(std::string_view text) const;
  // The first match at or after pos: its groups, empty when none.
  Groups Find(std::string_view text, size_t pos = 0) const;

 private:
  re2::RE2 re_;
};

}  // namespace korvel::redact::detail
