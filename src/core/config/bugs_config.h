// The bug report switches and daily caps of Core, set before start-up.
#pragma once

#include <cstdint>

namespace korvel::core {

// Bug report switches and daily caps; a cap of zero or less takes its
// default (5 per person, 25 per org, 200 per UTC day).
struct BugsConfig {
  bool SubmitEnabled = false;
  bool WatchEnabled = false;
  int64_t PerUserPerDay = 0;
  int64_t PerOrgPerDay = 0;
  int64_t PerDay = 0;
};

}  // namespace korvel::core
