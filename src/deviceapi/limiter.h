// The device API's in-memory hit tables, lost at a restart: the failed
// join-code redemptions per client address, and the time-windowed hit lists
// of the home-statement renewals. Each has its own mutex, held only for the
// table work itself, never across a database or signer call.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/gotext.h"
#include "base/mutex.h"
#include "base/timefmt.h"

namespace korvel::deviceapi {

// How long a failed redemption counts, how many are allowed, and how long
// the refusal asks the client to wait.
inline constexpr Duration kRedeemWindow = std::chrono::minutes(10);
inline constexpr size_t kRedeemFailsAllowed = 9;
inline constexpr int64_t kRedeemRetryAfterS = 600;

// Failed join-code redemptions per client address.
struct limiter {
  Mutex mu;
  std::map<std::string, std::vector<Time>, std::less<>> fails GUARDED_BY(mu);

  // Drops the address's failures that are 10 minutes old or older, and
  // reports whether more than 9 remain.
  bool blocked(std::string_view addr, Time now);
  // Records a failed redemption of the address at now.
  void fail(std::string_view addr, Time now);
};

// Hits per key within a sliding window.
struct windows {
  Mutex mu;
  std::map<std::string, std::vector<Time>, std::less<>> hits GUARDED_BY(mu);

  // Drops the key's hits that are not younger than `window` (removing the
  // key when none remain) and returns how many remain.
  size_t count(std::string_view key, Time now, Duration window);
  // Records a hit of the key at t.
  void add(std::string_view key, Time t);
};

}  // namespace korvel::deviceapi
