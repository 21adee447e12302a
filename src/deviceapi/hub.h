// The notification hub: one database connection of its own, outside the
// store's pool, listening on "korvel_gen", on which every commit that
// raises an org's generation announces the org id. Each notification wakes
// the watches of that org. After a connection failure the hub reconnects
// with a growing back-off and then wakes every watch, since notifications
// sent meanwhile are lost. Thread-safe; the loop is its own thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/gotext.h"
#include "base/mutex.h"
#include "base/retry.h"

namespace korvel::store {
class Listener;
}

namespace korvel::deviceapi {

// The notification channel of the generation bumps.
inline constexpr std::string_view kGenChannel = "korvel_gen";

// A wake-up channel: carries empty signals and holds at most one pending.
// A waiter never blocks a thread on it; it arms a callback that runs at
// the next signal (keep it short: it runs on the publishing thread).
class WakeChan {
 public:
  // Offers one signal without waiting; a pending one stays the only one.
  // Returns the armed callback, disarmed, for the caller to run once it
  // holds no lock; empty when none was armed.
  std::function<void()> Offer();
  // Takes the pending signal; false when there is none.
  bool Take();
  // Arms fn for the next signal; with one pending, runs fn at once instead.
  void Arm(std::function<void()> fn);

 private:
  Mutex mu_;
  bool pending_ GUARDED_BY(mu_) = false;
  std::function<void()> armed_ GUARDED_BY(mu_);
};

struct Hub {
  Hub() = default;
  // Ends the loop (when one was started) and waits for it.
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // A new channel in the org's set, and the function that removes it.
  std::pair<std::shared_ptr<WakeChan>, std::function<void()>> Subscribe(std::string_view org);
  // Offers one wake-up to every channel of the org, never blocking.
  void publish(std::string_view org);
  // Publishes every org that has (or had) a subscriber.
  void publishAll();

  Mutex mu;
  // Org id -> its channels; an org's entry stays once made.
  std::map<std::string, std::set<std::shared_ptr<WakeChan>>, std::less<>> subs GUARDED_BY(mu);

  // The loop, started by StartHub.
  std::function<void()> stop;
  std::thread loop;
};

// Opens the hub's connection (hubListen) and starts its loop; on failure
// the error and no hub. The loop runs until ctx ends or the hub goes.
Result<std::shared_ptr<Hub>> StartHub(const Context& ctx, std::string_view conn_string);

// Within one 10-second limit: a dedicated connection listening on
// kGenChannel; a failed LISTEN closes it. Either failure is returned.
Result<std::unique_ptr<store::Listener>> hubListen(const Context& ctx,
                                                   std::string_view conn_string);

// The waits before each reconnect try: 250 ms, doubling, at most 15 s.
inline constexpr Backoff kHubBackoff{
    .first = std::chrono::milliseconds(250), .factor = 2, .max = std::chrono::seconds(15)};

}  // namespace korvel::deviceapi
