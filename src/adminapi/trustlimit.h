// The per-address window of public trust-document reads: at most a limit
// of reads per client address per clock minute. A fixed window: every
// address starts again together at each minute boundary, so the map holds
// one minute's distinct callers and is dropped whole at the next. Safe from
// any thread (one mutex for the whole of allow).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/timefmt.h"

namespace korvel::adminapi {

struct ipWindow {
  Mutex mu;
  int64_t minute GUARDED_BY(mu) = 0;  // Unix seconds / 60 of the counts below
  std::optional<std::map<std::string, int64_t, std::less<>>> n GUARDED_BY(mu);

  // True when one more read from addr at now stays within limit; the read
  // is then counted. A refused read isn't counted.
  bool allow(std::string_view addr, Time now, int64_t limit) EXCLUDES(mu);
};

}  // namespace korvel::adminapi
