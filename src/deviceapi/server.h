// The device API server: one per control process, made at start from its
// dependencies and kept for the process's life. What it was built from is
// only read afterwards; the nonce cache, the watch table, the wake queue,
// the limiter and the renewal tables have their own locks, so any number
// of request tasks share the server.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/gotext.h"
#include "base/mutex.h"
#include "base/timefmt.h"
#include "deviceapi/limiter.h"
#include "deviceapi/ops.h"
#include "deviceapi/watch.h"
#include "net/server.h"
#include "protocol/replay.h"

namespace korvel::core {
struct Core;
}

namespace korvel::deviceapi {

// The notification hub that wakes waiting watches (hub.h).
struct Hub;

// The defaults of a zero duration in ServerDeps.
inline constexpr Duration kDefaultWatchHold = std::chrono::seconds(50);
inline constexpr Duration kDefaultDBRetry = std::chrono::seconds(8);
// The largest request body that is verified.
inline constexpr size_t kMaxBody = 65536;

// What a server is built from: the core service object, which must outlive
// the server and whose clock is the server's, and its settings. A zero
// duration takes its default.
struct ServerDeps {
  core::Core& Core;
  std::string Build;                    // the build text discovery publishes
  std::shared_ptr<deviceapi::Hub> Hub;  // from StartHub; null: watches end only at their hold
  Duration Window{};                    // the request clock window; zero: 120 s
  Duration WatchHold{};                 // longest wait of one watch; zero: 50 s
  Duration DBRetry{};                   // time budget of one read retry; zero: 8 s
  net::Handler Fed;                     // /v1/fed/..., mounted only when set
  net::Handler DNS;                     // /v1/dns/..., mounted only when set
  // Rows that take the place of defaultOps()'s row of the same name (a
  // test's).
  OpTable Ops;
};

class Server {
 public:
  explicit Server(ServerDeps deps);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  core::Core& core() const { return core_; }
  const std::string& build() const { return build_; }
  // The notification hub; null without one.
  const std::shared_ptr<deviceapi::Hub>& hub() const { return hub_; }
  Duration window() const { return window_; }
  Duration watchHold() const { return watch_hold_; }
  Duration dbRetry() const { return db_retry_; }
  const net::Handler& fed() const { return fed_; }
  const net::Handler& dns() const { return dns_; }
  // Operations by name: defaultOps() with the deps' rows in place.
  const OpTable& ops() const { return ops_; }

  // Request nonces seen recently, kept twice the window.
  protocol::NonceCache& nonces() const { return *nonces_; }
  // The running watches.
  runningWatches& watches() { return watches_; }
  // Woken watches waiting for their org's re-read.
  wakeQueue& wakes() { return wakes_; }
  // Failed join-code redemptions per address.
  limiter& redemptions() { return redemptions_; }
  // Accepted home-statement renewals, and refused ones per source.
  windows& renews() { return renews_; }
  windows& renewRefused() { return renew_refused_; }

 private:
  core::Core& core_;
  const std::string build_;
  const std::shared_ptr<deviceapi::Hub> hub_;
  const Duration window_;
  const Duration watch_hold_;
  const Duration db_retry_;
  const net::Handler fed_;
  const net::Handler dns_;
  const OpTable ops_;

  const std::shared_ptr<protocol::NonceCache> nonces_;
  runningWatches watches_;
  wakeQueue wakes_;
  limiter redemptions_;
  windows renews_;
  windows renew_refused_;
};

// Builds the routes and returns the handler to serve on the device API
// listener; the server must outlive it.
net::AsyncHandler Handler(Server& s);

// Server options fitting the device API: a body longer than accepted is
// answered as unauthenticated (401) rather than 413.
net::ServerOptions DeviceServerOptions();

}  // namespace korvel::deviceapi
