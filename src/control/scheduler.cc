/*
 * Runs the loop on the caller's thread and forwards only its failure.
 */
#include "control/scheduler.h"

namespace korvel::control {

void runScheduler(const Context& ctx, const SchedulerLoop& loop, FatalChannel& fatal) {
  Status st = loop(ctx);
  if (!st) fatal.Send(Error::Prefix("scheduler", st.error()));
}

}  // namespace korvel::control
