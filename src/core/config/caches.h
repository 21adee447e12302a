// The in-memory caches Core holds by value, each behind its own mutex: the
// per-address window of self-serve sign-ups (core/stepup/selfserve.h) and
// the home shadows with their last comparisons (core/identity/homestatus.h) and
// the last home_old_clients value read (core/identity/carried.h).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/timefmt.h"

namespace korvel::core {

struct HomeShadow;  // one home shadow of the home federation

// The per-address window of self-serve sign-ups.
struct selfServeIPs {
  std::mutex mu;
  std::map<std::string, std::vector<Time>> seen;    // client address -> sign-up times
  std::set<std::pair<Time, std::string>> byNewest;  // (newest time, key) of each key in seen
};

struct homeShadowState {
  std::mutex mu;  // guards both maps
  std::map<std::string, std::shared_ptr<const HomeShadow>> shadows;
  // difference key -> when it was last reported; entries an hour old are
  // dropped whenever a difference is recorded
  std::map<std::string, Time> compared;
};

// The last home_old_clients value read, shared by every request task; none
// until a read succeeds.
struct homeOldClientsLast {
  std::mutex mu;
  std::optional<std::string> value;  // guarded by mu
};

}  // namespace korvel::core
