// A reader's pin: the highest log checkpoint it has seen, so that a log
// rewritten under it (a fork) or cut back is noticed when it comes back.
// Shared by tasks: Observe holds the pin's mutex for its whole run, so the
// pin only ever moves forward.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "protocol/rollover.h"
#include "registry/state.h"

namespace korvel::registry {

struct Pin {
  Mutex mu;
  std::optional<Checkpoint> cp GUARDED_BY(mu);
  std::optional<protocol::RootPin> roots GUARDED_BY(mu);

  // Checks an observed head against the pin and moves the pin to it. The
  // same gseq with another hash fails with kErrFork ("gseq %d: pinned %s,
  // seen %s"), a lower gseq with kErrBelowPin ("head %d < pinned %d"); the
  // pin is unchanged after a failure.
  Status Observe(int64_t gseq, std::string_view hash);
};

}  // namespace korvel::registry
