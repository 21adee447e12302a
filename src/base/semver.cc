#include "base/semver.h"

#include <algorithm>

#include "base/ascii.h"

namespace korvel {

namespace {

bool AllDigits(std::string_view s) { return !s.empty() && std::ranges::all_of(s, ascii::IsDigit); }

// "0", or 1 to max digits without a leading zero.
bool CanonicalNumber(std::string_view s, size_t max) {
  return s == "0" || (AllDigits(s) && s.size() <= max && s[0] != '0');
}

// Digit strings compared as the numbers they write, of any length.
std::strong_ordering CompareNumbers(std::string_view a, std::string_view b) {
  auto trim = [](std::string_view s) {
    size_t z = s.find_first_not_of('0');
    return z == std::string_view::npos ? std::string_view() : s.substr(z);
  };
  a = trim(a), b = trim(b);
  if (auto c = a.size() <=> b.size(); c != 0) return c;
  return a.compare(b) <=> 0;
}

// Dot-separated fields: a numeric one by its value and before a text one,
// text ones bytewise; when one runs out first it sorts first.
std::strong_ordering CompareTags(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    size_t i = a.find('.'), j = b.find('.');
    std::string_view x = a.substr(0, i), y = b.substr(0, j);
    const bool xn = AllDigits(x), yn = AllDigits(y);
    std::strong_ordering c = xn && yn ? CompareNumbers(x, y)
                             : xn != yn
                                 ? (xn ? std::strong_ordering::less : std::strong_ordering::greater)
                                 : x.compare(y) <=> 0;
    if (c != 0) return c;
    a = i == std::string_view::npos ? std::string_view() : a.substr(i + 1);
    b = j == std::string_view::npos ? std::string_view() : b.substr(j + 1);
  }
  return a.size() <=> b.size();
}

}  // namespace

std::optional<Version> Version::Parse(std::string_view s) {
  Version v;
  size_t i = 0;
  for (int part = 0; part < 3; ++part) {
    const size_t start = i;
    while (i < s.size() && ascii::IsDigit(s[i])) ++i;
    if (i == start) return std::nullopt;
    if (part == 2) break;
    if (i >= s.size() || s[i] != '.') return std::nullopt;
    (part == 0 ? v.dot1_ : v.dot2_) = i++;
  }
  v.end_ = i;
  if (i < s.size()) {
    if ((s[i] != '-' && s[i] != '+') || i + 1 == s.size()) return std::nullopt;
    v.sep_ = i;
  }
  v.text_ = std::string(s);
  return v;
}

std::optional<Version> Version::ParseRelease(std::string_view s) {
  std::optional<Version> v = Parse(s);
  if (!v || (v->Separator() != '\0' && v->Separator() != '-')) return std::nullopt;
  for (char c : v->Tag())
    if (!ascii::IsDigit(c) && !ascii::IsLower(c) && !(c >= 'A' && c <= 'Z') && c != '.')
      return std::nullopt;
  return v;
}

std::optional<Version> Version::ParseLadder(std::string_view s) {
  constexpr size_t kMax = 9;
  std::optional<Version> v = Parse(s);
  if (!v) return std::nullopt;
  for (int i = 0; i < 3; ++i)
    if (!v->Canonical(i, kMax)) return std::nullopt;
  if (v->Separator() == '\0') return v;
  constexpr std::string_view kBuild = "korvel.";
  std::string_view tag = v->Tag();
  if (v->Separator() != '-' || !tag.starts_with(kBuild) ||
      !CanonicalNumber(tag.substr(kBuild.size()), kMax))
    return std::nullopt;
  return v;
}

std::string_view Version::Number(int i) const {
  std::string_view t = text_;
  switch (i) {
    case 0:
      return t.substr(0, dot1_);
    case 1:
      return t.substr(dot1_ + 1, dot2_ - dot1_ - 1);
    default:
      return t.substr(dot2_ + 1, end_ - dot2_ - 1);
  }
}

bool Version::Canonical(int i, size_t max_digits) const {
  return CanonicalNumber(Number(i), max_digits);
}

std::string_view Version::Tag() const {
  return sep_ == 0 ? std::string_view() : std::string_view(text_).substr(sep_ + 1);
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  for (int i = 0; i < 3; ++i)
    if (auto c = CompareNumbers(a.Number(i), b.Number(i)); c != 0) return c;
  if (auto c = (a.sep_ != 0) <=> (b.sep_ != 0); c != 0) return c;
  if (auto c = CompareTags(a.Tag(), b.Tag()); c != 0) return c;
  return a.text_.compare(b.text_) <=> 0;
}

}  // namespace korvel
