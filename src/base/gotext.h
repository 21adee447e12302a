// Text forms that many caller-facing messages are written in: double-quoted
// strings with escapes (Quote, and QuoteN which cuts the value to n
// characters first, as "%.20q" does), lists as "[a b]", maps as "map[k:v]",
// and durations such as "1h0m0s" that are printed and parsed. Pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace korvel {

// Double-quoted text: printable characters as they are, \" \\ \a \b \f \n \r
// \t \v, other non-printable characters as \xNN (invalid UTF-8 bytes), \uNNNN
// or \UNNNNNNNN.
std::string Quote(std::string_view s);
// Quote of the first n characters (code points; an invalid byte counts as one).
std::string QuoteN(std::string_view s, size_t n);

// "[a b c]" of plain texts.
std::string FormatList(const std::vector<std::string>& items);
// "map[a:1 b:2]" with keys in byte order.
std::string FormatMap(const std::map<std::string, std::string>& m);

using Duration = std::chrono::nanoseconds;
// "1h0m0s", "1m30s", "1.5s", "500ms", "2µs", "0s", "-1m0s".
std::string FormatDuration(Duration d);
// Parses "90m", "1h30m", "1.5s", "300ms", "-2h", "0" (units ns us µs ms s m h).
// Errors read: time: invalid duration "x" / time: missing unit in duration "x" /
// time: unknown unit "u" in duration "x".
Result<Duration> ParseDuration(std::string_view s);

namespace detail {
// The quoting of the time texts' own errors: ASCII from the blank up as it is, with
// \" and \\, every other byte as \xNN.
std::string GoTimeQuote(std::string_view s);
// Decodes one UTF-8 sequence at s[i]: the code point and its length; an
// invalid or cut sequence (surrogates and over-long forms included) gives
// U+FFFD and length 1.
std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t i);
// True iff Quote keeps r as it is: a letter, mark, number, punctuation,
// symbol or the ASCII blank.
bool IsPrintRune(char32_t r);
}  // namespace detail

// True when s is empty or holds only ASCII white space.
inline bool IsBlank(std::string_view s) {
  return s.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

}  // namespace korvel
