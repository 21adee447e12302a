// The wedge job's memory (periodic.cc).
#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "jobs/env.h"

namespace korvel::jobs {

struct WedgeState {
  Mutex mu;
  // The last wedge text raised, by "<org>/<kind>"; absent until the first pass.
  std::optional<std::map<std::string, std::string>> sent GUARDED_BY(mu);
};

}  // namespace korvel::jobs
