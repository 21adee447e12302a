// Versions of the form MAJOR.MINOR.PATCH with an optional tag, read once and
// ordered by their numbers. Every version rule of the system is this form
// narrowed: the release form and the ladder form are here, and a caller
// with its own narrower rule (digit limits, tag characters) checks it on the
// parts. Values; safe from any thread.
#pragma once

#include <compare>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

class Version {
 public:
  // MAJOR.MINOR.PATCH, each one or more ASCII digits (leading zeros
  // allowed, no length limit), then nothing or a separator ("-" or "+") and
  // a non-empty tag of any bytes. None for anything else.
  static std::optional<Version> Parse(std::string_view s);
  // The release form, ^[0-9]+\.[0-9]+\.[0-9]+(-[0-9A-Za-z.]+)?$.
  static std::optional<Version> ParseRelease(std::string_view s);
  // The ladder form: each number "0" or 1 to 9 digits without a leading
  // zero, and no tag or the tag "korvel.N" with N of that form.
  static std::optional<Version> ParseLadder(std::string_view s);

  // Number i (0 major, 1 minor, 2 patch) as its digits.
  std::string_view Number(int i) const;
  // Whether number i is "0" or at most max_digits digits without a leading
  // zero.
  bool Canonical(int i, size_t max_digits) const;
  // '-' or '+' before the tag; 0 when there is none.
  char Separator() const { return sep_ == 0 ? '\0' : text_[sep_]; }
  // After the separator; empty when there is none.
  std::string_view Tag() const;
  const std::string& Text() const { return text_; }

  // By the numbers as numbers; then an untagged version before any tagged
  // one with the same numbers (a "-korvel.N" build follows the release it
  // is cut from); tags by their dot-separated fields, a numeric field by
  // its value and before a text one; the text last, so that only the same
  // text is equal.
  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) { return a.text_ == b.text_; }

 private:
  Version() = default;
  std::string text_;
  size_t dot1_ = 0, dot2_ = 0;  // the two dots
  size_t end_ = 0;              // past the patch digits
  size_t sep_ = 0;              // the separator; 0 when none
};

}  // namespace korvel
