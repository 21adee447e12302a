// ASCII character classes for the parsers of wire names and numbers, which
// must not follow the C locale.
#pragma once

namespace korvel::ascii {

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsLower(char c) { return c >= 'a' && c <= 'z'; }

}  // namespace korvel::ascii
