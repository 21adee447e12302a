// Logging to standard error: each line "2006/01/02 15:04:05 " (UTC) followed
// by the message. Structured records are written as "... LEVEL msg key=value
// key=value" with keys and values quoted (Quote) when they are empty or hold
// blanks, quotes, "=" or characters that are not printable. Thread-safe; one
// write per line.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel {

void LogLine(std::string_view msg);

template <class... A>
void Logf(fmt::format_string<A...> f, A&&... args) {
  LogLine(fmt::format(f, std::forward<A>(args)...));
}

// Structured record: level is "INFO", "WARN" or "ERROR".
void LogRecord(std::string_view level, std::string_view msg,
               const std::vector<std::pair<std::string, std::string>>& attrs);
// An attribute of a value fmt formats, as the record shows it: a typed id
// as its text, one that may be none as its text or "" (base/ids.h).
template <class V>
std::pair<std::string, std::string> LogAttr(std::string key, const V& value) {
  return {std::move(key), fmt::format("{}", value)};
}

// Tests capture log output: while a sink is set, lines go to it instead,
// each without its final line feed. The sink runs under the log lock, so it
// must not log itself. SetLogSink(nullptr, nullptr) restores standard error.
using LogSink = void (*)(void* arg, std::string_view line);
void SetLogSink(LogSink sink, void* arg);

}  // namespace korvel
