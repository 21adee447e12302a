// The engine's structured log: records of a level, a message and fields,
// handed to a sink the caller chooses (standard error through base/log when
// none). A record is written only when its level reaches both the logger's
// own floor and the configuration's logging.level; the check is one atomic
// load, so a disabled debug record costs nothing on the packet path. A
// Logger is a cheap value; copies share the configured level, and
// every member is safe from any thread (the sink is called as records come,
// from whichever thread logs, so it must be thread-safe itself).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace korvel::dadaze::engine {

enum class Level : int { kTrace = 0, kDebug = 1, kInfo = 2, kWarn = 3, kError = 4 };
// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelName(Level l);
// logging.level: "trace", "debug", "info", "warn" or "warning", "error".
Result<Level> ParseLevel(std::string_view s);

using Fields = std::vector<std::pair<std::string, std::string>>;
using LogSink = std::function<void(Level, std::string_view msg, const Fields&)>;

class Logger {
 public:
  // Writes records at floor and above through sink; a null sink writes to
  // standard error as base/log's structured records.
  explicit Logger(Level floor = Level::kInfo, LogSink sink = nullptr);
  // A logger that writes nothing.
  static Logger Discard();

  bool Enabled(Level l) const;
  void Log(Level l, std::string_view msg, const Fields& fields = {}) const;
  void Debug(std::string_view msg, const Fields& f = {}) const { Log(Level::kDebug, msg, f); }
  void Info(std::string_view msg, const Fields& f = {}) const { Log(Level::kInfo, msg, f); }
  void Warn(std::string_view msg, const Fields& f = {}) const { Log(Level::kWarn, msg, f); }
  void Error(std::string_view msg, const Fields& f = {}) const { Log(Level::kError, msg, f); }
  // A failure as one record: its context text as the message and the
  // error's text in the field "error".
  void Fault(Level l, std::string_view context, const korvel::Error& err, Fields fields = {}) const;

  // A logger with the same floor and sink and a configured level of its
  // own (info), so that one engine's logging.level leaves the caller's
  // other users of the logger alone.
  Logger Fork() const;
  // The configuration's level (logging.level) of this logger and its copies.
  void SetConfigured(Level l) const;

 private:
  struct Base {
    Level floor = Level::kInfo;
    LogSink sink;
    bool discard = false;
  };
  std::shared_ptr<const Base> base_;
  std::shared_ptr<std::atomic<int>> configured_;
};

}  // namespace korvel::dadaze::engine
