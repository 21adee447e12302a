// The CT watch's memory (expirywatch.cc).
#pragma once

#include "base/mutex.h"
#include "base/timefmt.h"
#include "jobs/env.h"

namespace korvel::jobs {

struct CTState {
  Mutex mu;
  // When the CT source alarm was last sent; zero: not since the last good run.
  Time paged GUARDED_BY(mu){};
};

}  // namespace korvel::jobs
