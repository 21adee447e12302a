/*
 * Decides whether a log record passes and where it goes. Log asks Enabled first, then hands the
 * record either to the sink or to base/log, not to both. The floor, sink and discard flag sit in
 * an immutable shared Base, while the configured level is a separate shared atomic, so a const
 * logger can still change it.
 */
#include "dadaze/engine/logger.h"

#include "base/gotext.h"
#include "base/log.h"

namespace korvel::dadaze::engine {

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::kTrace:
      return "TRACE";
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

Result<Level> ParseLevel(std::string_view s) {
  // Matching is exact and lower case, so "INFO" is an error.
  if (s == "trace") return Level::kTrace;
  if (s == "debug") return Level::kDebug;
  if (s == "info") return Level::kInfo;
  if (s == "warn" || s == "warning") return Level::kWarn;
  if (s == "error") return Level::kError;
  return Fail("logging.level " + Quote(s) + " isn't one of trace, debug, info, warning, error");
}

Logger::Logger(Level floor, LogSink sink)
    : base_(std::make_shared<const Base>(Base{floor, std::move(sink), false})),
      configured_(std::make_shared<std::atomic<int>>(static_cast<int>(Level::kInfo))) {}

Logger Logger::Discard() {
  Logger l(Level::kError);
  // The flag is needed: with the floor alone, errors would still pass, and the null sink would
  // send them to base/log.
  l.base_ = std::make_shared<const Base>(Base{Level::kError, nullptr, true});
  return l;
}

Logger Logger::Fork() const {
  Logger l = *this;
  // Points the copy at a new atomic; storing into the old one would change the original too.
  l.configured_ = std::make_shared<std::atomic<int>>(static_cast<int>(Level::kInfo));
  return l;
}

bool Logger::Enabled(Level l) const {
  // The stricter limit wins: with floor kInfo (2) and configured kDebug (1), a debug record fails
  // 1 >= 2.
  return !base_->discard && l >= base_->floor &&
         static_cast<int>(l) >= configured_->load(std::memory_order_relaxed);
}

void Logger::Log(Level l, std::string_view msg, const Fields& fields) const {
  if (!Enabled(l)) return;
  if (base_->sink) {
    base_->sink(l, msg, fields);
    return;
  }
  LogRecord(LevelName(l), msg, fields);
}

void Logger::Fault(Level l, std::string_view context, const korvel::Error& err,
                   Fields fields) const {
  if (!Enabled(l)) return;
  fields.emplace_back("error", err.text());
  Log(l, context, fields);
}

void Logger::SetConfigured(Level l) const {
  configured_->store(static_cast<int>(l), std::memory_order_relaxed);
}

}  // namespace korvel::dadaze::engine
