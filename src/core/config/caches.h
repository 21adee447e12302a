// The in-memory caches Core holds by value, each behind its own mutex and
// reached only through its operations: the per-address window of self-serve
// sign-ups (core/entry/selfserve.h), the home shadows running with the
// differences they last reported (core/identity/homestatus.h), and the last
// home_old_clients value read (core/identity/carried.h). Every operation is
// safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/gotext.h"
#include "base/mutex.h"
#include "base/timefmt.h"

namespace korvel::core {

// The most client address keys the per-address table holds.
inline constexpr size_t kSelfServeMaxKeys = 100'000;
// How long one sign-up counts against its address.
inline constexpr Duration kSelfServeWindow = std::chrono::hours(24);

// The per-address window of self-serve sign-ups.
class selfServeIPs {
 public:
  // Whether one more sign-up from key may go ahead at now under cap; counts
  // it when so. Sweeps out every key whose newest sign-up is 24 hours old; a
  // new key is refused once the table holds kSelfServeMaxKeys.
  bool Take(const std::string& key, Time now, int64_t cap);

  // The sign-ups held for key, and the keys held in the table and in its
  // index by newest time (the two are always the same).
  size_t Times(const std::string& key);
  std::pair<size_t, size_t> Sizes();

 private:
  Mutex mu_;
  std::map<std::string, std::vector<Time>> seen_
      GUARDED_BY(mu_);  // client address -> sign-up times
  // (newest time, key) of each key in seen_
  std::set<std::pair<Time, std::string>> byNewest_ GUARDED_BY(mu_);
};

// The home shadows running, one per device ask, and when each difference
// was last reported.
class homeShadowState {
 public:
  // Whether a difference of this key is to be reported at now: its first,
  // or its first in an hour. Entries an hour old are dropped whenever one is
  // recorded.
  bool Report(const std::string& key, Time now);
  // Starts the shadow of key unless one runs: whether it was started.
  bool Begin(const std::string& key);
  void End(const std::string& key);

  // The differences remembered and the shadows running.
  size_t Reported();
  size_t Running();

 private:
  Mutex mu_;
  std::set<std::string> shadows_ GUARDED_BY(mu_);
  std::map<std::string, Time> compared_ GUARDED_BY(mu_);  // difference key -> last reported
};

// The last home_old_clients value read, shared by every request task; none
// until a read succeeds.
class homeOldClientsLast {
 public:
  // The value just read, kept as the last one; with none (the read failed)
  // the last value kept, else fallback.
  std::string Read(std::optional<std::string> fresh, std::string_view fallback);

 private:
  Mutex mu_;
  std::optional<std::string> value_ GUARDED_BY(mu_);
};

}  // namespace korvel::core
