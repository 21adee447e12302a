// The bug removal job's memory (bugremoval.cc).
#pragma once

#include <set>
#include <string>

#include "base/mutex.h"
#include "jobs/env.h"

namespace korvel::jobs {

struct BugRemovalState {
  Mutex mu;
  // The reports whose removal failure was paged in this process; never
  // emptied, so each pages once.
  std::set<std::string> paged GUARDED_BY(mu);
};

}  // namespace korvel::jobs
