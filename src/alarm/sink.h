// The alarm sink: where the control role's alarms, clears, notices, events
// and heartbeats go. This build carries the log-only sink: every alarm,
// clear, notice and event is written to the log and nothing leaves the
// process; heartbeats are ignored. A telemetry connection string is still
// checked, and then refused, because the sender that would post the events
// is not in this build. A Sink is shared by every task: its operations are
// safe from any thread, and Logf is set before the sink is shared.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace korvel::alarm {

// "alarm: the connection string needs InstrumentationKey and an http(s) IngestionEndpoint".
extern const Error kErrBadConn;
// "alarm: the telemetry sender isn't part of this build".
extern const Error kErrSenderNotBuilt;

// The two pieces of a telemetry connection string this sink uses.
struct ConnInfo {
  std::string ikey;
  std::string ingest;  // without a trailing "/"
};

// Pieces "key=value" separated by ";" (the whole string and each key and
// value trimmed, pieces without "=" ignored, a later key wins, keys matched
// exactly); needs a non-empty InstrumentationKey and an IngestionEndpoint
// beginning "https://" or "http://" (one trailing "/" removed); else
// kErrBadConn.
Result<ConnInfo> ParseConn(std::string_view conn);

// The kind as an event name part: lower case, each run of characters other
// than a-z, 0-9, "_", "." and "-" as one "_"; "unknown" when empty.
std::string kindName(std::string_view kind);

using Props = std::map<std::string, std::string>;

class Sink {
 public:
  // Where the sink logs one line; empty: the process log.
  std::function<void(std::string_view line)> Logf;

  // Whether events leave the process (never in this build).
  bool Remote() const { return false; }
  // Events dropped so far.
  int64_t Dropped() const { return dropped_.load(); }
  // Starts the sender task; a log-only sink has none.
  void Start(const Context&) {}

  // Logs "<name> map[k:v ...]" (keys sorted).
  void Event(std::string_view name, const Props& props) const;
  // Event "korvel.alarm.control.<kindName>" with org, kind and msg.
  void Alert(const Context& ctx, std::string_view org, std::string_view kind,
             std::string_view msg) const;
  // Event "korvel.clear.control.<kindName>".
  void Clear(const Context& ctx, std::string_view org, std::string_view kind,
             std::string_view msg) const;
  // Event "korvel.notice.control.<kindName>".
  void Notice(const Context& ctx, std::string_view org, std::string_view kind,
              std::string_view msg) const;
  // A heartbeat: a log-only sink neither logs nor sends it.
  void Beat(std::string_view name, const Props& props) const;

 private:
  void log(std::string_view line) const;
  std::atomic<int64_t> dropped_{0};
};

// An empty connection string gives a log-only sink. Otherwise ParseConn's
// refusal, or kErrSenderNotBuilt for a well-formed string.
Result<std::shared_ptr<Sink>> New(std::string_view conn);

}  // namespace korvel::alarm
