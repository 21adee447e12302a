// Logging to standard error: each line "2006/01/02 15:04:05 " followed by the
// message. Structured records are written as "... msg key=value key=value"
// with values quoted when they hold blanks, quotes or "=". Thread-safe; one
// write per line.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace korvel {

void LogLine(std::string_view msg);

template <class... A>
void Logf(fmt::format_string<A...> f, A&&... args) {
  LogLine(fmt::format(f, std::forward<A>(args)...));
}

// Structured record: level is "INFO", "WARN" or "ERROR".
void LogRecord(std::string_view level, std::string_view msg,
               const std::vector<std::pair<std::string, std::string>>& attrs);

// Tests capture log output: while a sink is set, lines go to it instead.
using LogSink = void (*)(void* arg, std::string_view line);
void SetLogSink(LogSink sink, void* arg);

}  // namespace korvel
