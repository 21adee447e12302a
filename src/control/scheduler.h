// The scheduler task of the control role: the job runner's loop, whose
// failure ends the role through the fatal-error channel.
#pragma once

#include <functional>

#include "base/context.h"
#include "base/error.h"
#include "control/channels.h"

namespace korvel::control {

// The job runner's scheduler loop: Ok when its context ended, an error when
// it gave up.
using SchedulerLoop = std::function<Status(const Context&)>;

// Runs loop with ctx until it returns: a clean return ends quietly, an
// error goes on fatal as "scheduler: %w".
void runScheduler(const Context& ctx, const SchedulerLoop& loop, FatalChannel& fatal);

}  // namespace korvel::control
