// The in-memory caches Core holds by value, each behind its own mutex: the
// per-address window of self-serve sign-ups (core/stepup/selfserve.h) and
// the home shadows with their last comparisons (core/identity/homestatus.h) and
// the last home_old_clients value read (core/identity/carried.h).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/timefmt.h"

namespace korvel::core {

struct HomeShadow;  // one home shadow of the home federation

// The per-address window of self-serve sign-ups.
struct selfServeIPs {
  Mutex mu;
  std::map<std::string, std::vector<Time>> seen GUARDED_BY(mu);  // client address -> sign-up times
  // (newest time, key) of each key in seen
  std::set<std::pair<Time, std::string>> byNewest GUARDED_BY(mu);
};

struct homeShadowState {
  Mutex mu;
  std::map<std::string, std::shared_ptr<const HomeShadow>> shadows GUARDED_BY(mu);
  // difference key -> when it was last reported; entries an hour old are
  // dropped whenever a difference is recorded
  std::map<std::string, Time> compared GUARDED_BY(mu);
};

// The last home_old_clients value read, shared by every request task; none
// until a read succeeds.
struct homeOldClientsLast {
  Mutex mu;
  std::optional<std::string> value GUARDED_BY(mu);
};

}  // namespace korvel::core
