// The device API server: one per control process, built by the control
// role, which sets the configuration fields, starts the notification hub
// and then calls Handler once before serving. Afterwards the configuration
// is only read; the watch table, the wake queue, the limiter and the
// renewal tables have their own locks, so any number of request tasks
// share the server.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/clock.h"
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

// Zero fields take their defaults when Handler runs.
inline constexpr Duration kDefaultWatchHold = std::chrono::seconds(50);
inline constexpr Duration kDefaultDBRetry = std::chrono::seconds(8);
// The largest request body that is verified.
inline constexpr size_t kMaxBody = 65536;

struct Server {
  core::Core* Core = nullptr;  // required; must outlive the server
  Duration Window{};           // the request clock window; zero: 120 s
  // Request nonces seen recently; null: Handler makes one living twice the window.
  std::shared_ptr<protocol::NonceCache> Nonces;
  std::shared_ptr<deviceapi::Hub> Hub;  // set by the control role from StartHub
  std::string Build;                    // the build text discovery publishes
  Duration WatchHold{};                 // longest wait of one watch; zero: 50 s
  Clock Now;                            // the server clock; default: the system clock
  Duration DBRetry{};                   // time budget of one read retry; zero: 8 s
  net::Handler Fed;                     // /v1/fed/..., mounted only when set
  net::Handler DNS;                     // /v1/dns/..., mounted only when set

  // Operations by name. Handler adds those of defaultOps() that are absent,
  // so a row set before it runs (by a test) is kept.
  OpTable ops;

  // --- state made empty by Handler ---
  Mutex mu;
  std::map<std::string, std::function<void()>, std::less<>> watches GUARDED_BY(mu);
  struct wakeQueue wakes;       // woken watches waiting for their org's re-read
  struct limiter limiter;       // failed join-code redemptions per address
  struct windows renews;        // accepted home-statement renewals
  struct windows renewRefused;  // refused renewals per source
};

// Fills the defaults, empties the in-memory tables, builds the routes and
// returns the handler to serve on the device API listener. Call once before
// serving; calling it again replaces the tables.
net::AsyncHandler Handler(Server& s);

// Server options fitting the device API: a body longer than accepted is
// answered as unauthenticated (401) rather than 413.
net::ServerOptions DeviceServerOptions();

}  // namespace korvel::deviceapi
