/*
 * Turns alarms, clears, notices and heartbeats into named events that are logged and, on a remote
 * sink, posted by one sender thread. Event does the caller's share: it writes the log line, builds
 * the JSON and pushes it on q_ under mu_. run pops from the front and send posts with the lock
 * released, so a slow endpoint holds up the sender and not the callers. stop_ ends the loop, and
 * cancel_ ends the context that posts and back-off waits run under. Until Start is called a remote
 * sink only collects events, up to kQueueCapacity.
 */
#include "alarm/sink.h"

#include <fmt/format.h>

#include <boost/describe.hpp>

#include "base/json.h"
#include "base/json_impl.h"
#include "base/log.h"
#include "base/mutex.h"
#include "net/client.h"
#include "net/http.h"

namespace korvel::alarm {
namespace sink {

std::string_view Trim(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Go's %v of a map of strings: "map[a:1 b:2]", keys sorted.
std::string MapText(const Props& props) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : props) {
    if (!first) out += ' ';
    first = false;
    out += k;
    out += ':';
    out += v;
  }
  out += ']';
  return out;
}

}  // namespace sink

const Error kErrBadConn = NewError(
    "alarm: the connection string needs InstrumentationKey and an http(s) IngestionEndpoint");

Result<ConnInfo> ParseConn(std::string_view conn) {
  ConnInfo info;
  std::string_view rest = sink::Trim(conn);
  while (true) {
    size_t semi = rest.find(';');
    std::string_view piece = rest.substr(0, semi);
    size_t eq = piece.find('=');
    if (eq != std::string_view::npos) {
      std::string_view key = sink::Trim(piece.substr(0, eq));
      std::string_view value = sink::Trim(piece.substr(eq + 1));
      if (key == "InstrumentationKey") info.ikey = value;
      if (key == "IngestionEndpoint") info.ingest = value;
    }
    // The last piece has no ";" after it. substr(0, npos) has already taken the whole remainder,
    // so the loop ends only after that piece was handled.
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  if (info.ingest.ends_with('/')) info.ingest.pop_back();
  if (info.ikey.empty() ||
      !(info.ingest.starts_with("https://") || info.ingest.starts_with("http://")))
    return Fail(kErrBadConn);
  return info;
}

std::string kindName(std::string_view kind) {
  std::string out;
  // Set while the last character written stands for replaced ones. A literal "_" is kept and ends
  // the run, so "a/_b" becomes "a__b".
  bool in_run = false;
  for (char c : kind) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    bool keep =
        (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
    if (keep) {
      out += c;
      in_run = false;
    } else if (!in_run) {
      out += '_';
      in_run = true;
    }
  }
  return out.empty() ? "unknown" : out;
}

namespace sink {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// The posted envelope of one event.
struct BaseData {
  int64_t ver = 2;
  std::string name;
  Props properties;
};
// The described member names are the JSON keys, written in this order, so renaming or reordering
// members changes what is posted.
BOOST_DESCRIBE_STRUCT(BaseData, (), (ver, name, properties))
struct Data {
  std::string baseType = "EventData";
  BaseData baseData;
};
BOOST_DESCRIBE_STRUCT(Data, (), (baseType, baseData))
struct Envelope {
  std::string name = "Microsoft.ApplicationInsights.Event";
  std::string time;
  std::string iKey;
  Data data;
};
BOOST_DESCRIBE_STRUCT(Envelope, (), (name, time, iKey, data))

Props KindProps(std::string_view org, std::string_view kind, std::string_view msg) {
  return {{"org", std::string(org)}, {"kind", std::string(kind)}, {"msg", std::string(msg)}};
}

}  // namespace sink

Sink::Sink() = default;

// The client reads info_.ingest, not the moved-from parameter. That works because info_ is
// declared before hc_ in the class and so is initialised first.
Sink::Sink(ConnInfo info)
    : remote_(true),
      info_(std::move(info)),
      hc_(std::make_unique<net::HttpClient>(
          net::ClientOptions{.base_url = info_.ingest, .timeout = std::chrono::seconds(10)})) {}

Sink::~Sink() {
  {
    // Setting stop_ under mu_ keeps the change from falling between run's test and its wait, where
    // the notify would be lost and the join below would hang.
    MutexLock lk(mu_);
    stop_ = true;
  }
  cv_.NotifyAll();
  if (cancel_) cancel_();
  // The thread uses this object's members, so it has to end before they are destroyed.
  if (sender_.joinable()) sender_.join();
}

// Runs on callers' threads and on the sender's, so a Logf that is set must cope with concurrent
// calls.
void Sink::log(std::string_view line) const {
  if (Logf)
    Logf(line);
  else
    LogLine(line);
}

void Sink::Start(const Context& ctx) {
  if (!remote_ || sender_.joinable()) return;
  auto [run_ctx, cancel] = ctx.WithCancel();
  cancel_ = cancel;
  sender_ = std::thread([this, c = run_ctx] { run(c); });
}

void Sink::run(const Context& ctx) {
  // Cancelling the context doesn't wake a condition variable, so this callback turns it into stop_
  // and a notify.
  uint64_t sub = ctx.OnCancel([this] {
    {
      MutexLock lk(mu_);
      stop_ = true;
    }
    cv_.NotifyAll();
  });
  while (true) {
    Queued ev;
    {
      MutexLock lk(mu_);
      while (!(stop_ || !q_.empty())) cv_.Wait(mu_);
      // stop_ is tested before the queue is used, so events still waiting at shutdown stay unsent
      // and aren't counted as dropped.
      if (stop_) break;
      ev = std::move(q_.front());
      q_.pop_front();
    }
    send(ctx, ev);
  }
  ctx.Unsubscribe(sub);
}

void Sink::send(const Context& ctx, const Queued& ev) {
  static const std::vector<std::chrono::nanoseconds> kBackoff = {std::chrono::seconds(1),
                                                                 std::chrono::seconds(4)};
  // The number of waits is the number of retries: two waits allow up to three posts.
  const std::vector<std::chrono::nanoseconds>& waits = Backoff.empty() ? kBackoff : Backoff;
  net::ClientRequest req{.method = "POST", .path = "/v2/track", .body = ev.body};
  req.headers.Set("Content-Type", "application/json");
  for (size_t attempt = 0;; ++attempt) {
    Result<net::Response> resp = hc_->Do(ctx, req);
    std::string err;
    bool retry = true;
    if (!resp) {
      err = resp.error().text();
    } else if (resp->status >= 200 && resp->status <= 299) {
      return;
    } else {
      err = fmt::format("HTTP {}", resp->status);
      // Only a 4xx other than 429 is final: 404 gives false, while 302, 429 and 503 give true.
      retry = resp->status == 429 || resp->status < 400 || resp->status > 499;
    }
    if (retry && attempt < waits.size() && !ctx.Done()) {
      log(fmt::format("alarm: send {}: {}; retrying", ev.name, err));
      // If SleepFor returns false, control falls through and the event is dropped.
      if (SleepFor(ctx, waits[attempt])) continue;
    }
    int64_t n = dropped_.fetch_add(1) + 1;
    log(fmt::format("alarm: send {}: {}; dropped ({} dropped so far)", ev.name, err, n));
    return;
  }
}

void Sink::Event(std::string_view name, const Props& props) {
  log(fmt::format("{} {}", name, sink::MapText(props)));
  if (!remote_) return;
  // The time is taken when the event is queued and the body is built once, so waits and retries
  // don't shift it.
  sink::Envelope env{.time = FormatRFC3339Nano(Now()), .iKey = info_.ikey};
  env.data.baseData.name = std::string(name);
  env.data.baseData.properties = props;
  {
    // The size test and the push share one lock, so concurrent callers can't overfill the queue.
    // The event being sent has already been popped and takes no place.
    MutexLock lk(mu_);
    if (q_.size() < kQueueCapacity) {
      q_.push_back({std::string(name), json::Marshal(env)});
      cv_.NotifyOne();
      return;
    }
  }
  int64_t n = dropped_.fetch_add(1) + 1;
  log(fmt::format("alarm: queue full, dropped {} ({} dropped so far)", name, n));
}

void Sink::Alert(const Context&, std::string_view org, std::string_view kind,
                 std::string_view msg) {
  Event("korvel.alarm.control." + kindName(kind), sink::KindProps(org, kind, msg));
}

void Sink::Clear(const Context&, std::string_view org, std::string_view kind,
                 std::string_view msg) {
  Event("korvel.clear.control." + kindName(kind), sink::KindProps(org, kind, msg));
}

void Sink::Alert(const Context& ctx, const std::optional<OrgID>& org, std::string_view kind,
                 std::string_view msg) {
  // Should Text() return a temporary string, it lives until this full expression ends, so the view
  // holds for the whole call.
  Alert(ctx, org ? std::string_view(org->Text()) : std::string_view(), kind, msg);
}

void Sink::Clear(const Context& ctx, const std::optional<OrgID>& org, std::string_view kind,
                 std::string_view msg) {
  Clear(ctx, org ? std::string_view(org->Text()) : std::string_view(), kind, msg);
}

void Sink::Notice(const Context&, std::string_view org, std::string_view kind,
                  std::string_view msg) {
  Event("korvel.notice.control." + kindName(kind), sink::KindProps(org, kind, msg));
}

void Sink::Beat(std::string_view name, const Props& props) {
  // Heartbeats only mean something to a remote sink.
  if (remote_) Event("korvel.heartbeat." + kindName(name), props);
}

Result<std::shared_ptr<Sink>> New(std::string_view conn) {
  // Only a truly empty string means log-only. A string of blanks goes to ParseConn and is refused.
  if (conn.empty()) return std::make_shared<Sink>();
  Result<ConnInfo> info = ParseConn(conn);
  if (!info) return Fail(info.error());
  return std::make_shared<Sink>(std::move(*info));
}

}  // namespace korvel::alarm
