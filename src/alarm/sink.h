// The alarm sink: where the control role's alarms, clears, notices, events
// and heartbeats go. Every event is logged; with a telemetry connection
// string it is also queued (256 at most) for one sender task, which posts
// the events one after another to the ingestion endpoint, retrying a
// transport failure, a 5xx or a 429 after 1 s and then 4 s. A full queue or
// a failed send drops the event, counts and logs it: no caller ever waits.
// Without a connection string the sink is log-only and ignores heartbeats.
// A Sink is shared by every task: its operations are safe from any thread;
// Logf, Now and Backoff are set before the sink is shared or started.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/mutex.h"
#include "base/timefmt.h"

namespace korvel::net {
class HttpClient;
}

namespace korvel::alarm {

// "alarm: the connection string needs InstrumentationKey and an http(s) IngestionEndpoint".
extern const Error kErrBadConn;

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
  static constexpr size_t kQueueCapacity = 256;

  Sink();  // log-only
  explicit Sink(ConnInfo info);
  ~Sink();  // stops the sender; events still queued are not sent
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Where the sink logs one line; empty: the process log.
  std::function<void(std::string_view line)> Logf;
  // The events' clock; default: the system clock.
  Clock Now;
  // The waits before each retry of a send; empty: 1 s, then 4 s.
  std::vector<std::chrono::nanoseconds> Backoff;

  // Whether events leave the process (a connection string was given).
  bool Remote() const { return remote_; }
  // Events dropped so far (queue full or send failed).
  int64_t Dropped() const { return dropped_.load(); }
  // Starts the sender task, which runs until ctx ends or the sink goes; a
  // log-only sink has none. Called at most once.
  void Start(const Context& ctx);

  // Logs "<name> map[k:v ...]" (keys sorted), then queues the event.
  void Event(std::string_view name, const Props& props);
  // Event "korvel.alarm.control.<kindName>" with org, kind and msg.
  void Alert(const Context& ctx, std::string_view org, std::string_view kind, std::string_view msg);
  // Event "korvel.clear.control.<kindName>".
  void Clear(const Context& ctx, std::string_view org, std::string_view kind, std::string_view msg);
  // The same for an org that may be none: the instance's own alarm, whose
  // org is "".
  void Alert(const Context& ctx, const std::optional<OrgID>& org, std::string_view kind,
             std::string_view msg);
  void Clear(const Context& ctx, const std::optional<OrgID>& org, std::string_view kind,
             std::string_view msg);
  // Event "korvel.notice.control.<kindName>".
  void Notice(const Context& ctx, std::string_view org, std::string_view kind,
              std::string_view msg);
  // Event "korvel.heartbeat.<kindName>" on a remote sink; a log-only sink
  // neither logs nor sends it.
  void Beat(std::string_view name, const Props& props);

 private:
  struct Queued {
    std::string name;
    std::string body;  // the envelope's JSON
  };
  void log(std::string_view line) const;
  void run(const Context& ctx);
  void send(const Context& ctx, const Queued& ev);

  const bool remote_ = false;
  const ConnInfo info_;
  std::unique_ptr<net::HttpClient> hc_;  // remote only
  std::atomic<int64_t> dropped_{0};

  Mutex mu_;
  CondVar cv_;
  std::deque<Queued> q_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;
  std::function<void()> cancel_;
  std::thread sender_;
};

// An empty connection string gives a log-only sink; otherwise ParseConn's
// refusal, or a remote sink with a 10 s client time-out.
Result<std::shared_ptr<Sink>> New(std::string_view conn);

}  // namespace korvel::alarm
