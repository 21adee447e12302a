// Time is UTC at microsecond precision. One formatter each for RFC 3339
// (whole seconds, "2026-12-15T03:16:48Z"), the nanosecond variant (fraction
// written with trailing zeros dropped, none when zero; nine digits at most
// for a NanoTime), and Unix milliseconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvel {

using Time = std::chrono::sys_time<std::chrono::microseconds>;
// Nanosecond precision, for times that other systems wrote (an audit
// export's rows); a Time converts to it without loss.
using NanoTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// The current time, truncated to microseconds.
Time Now();

std::string FormatRFC3339(Time t);      // "2006-01-02T15:04:05Z"
std::string FormatRFC3339Nano(Time t);  // "2006-01-02T15:04:05.123456Z"
// Up to nine fraction digits: "2006-01-02T15:04:05.123456789Z".
std::string FormatRFC3339Nano(NanoTime t);
// Parses RFC 3339 with optional fraction and a "Z" or "+hh:mm" offset;
// the result is in UTC. Error: parsing time "x" as RFC 3339: <why>.
Result<Time> ParseRFC3339(std::string_view s);
// The same, keeping up to nine fraction digits.
Result<NanoTime> ParseRFC3339Nano(std::string_view s);

// The UTC calendar date and clock time of t (the second that holds it).
struct CivilTime {
  int year;
  unsigned month, day;
  int hour, minute, second;
};
CivilTime Civil(Time t);

int64_t UnixMilli(Time t);
Time FromUnixMilli(int64_t ms);
int64_t UnixMicro(Time t);
Time FromUnixMicro(int64_t us);
int64_t UnixSeconds(Time t);
Time FromUnixSeconds(int64_t s);

}  // namespace korvel
