// The edge placement and probe jobs' memory (placement.cc).
#pragma once

#include <memory>
#include <mutex>

#include "base/mutex.h"
#include "edge/placement/prober.h"
#include "edge/placement/reconciler.h"
#include "jobs/env.h"

namespace korvel::jobs {

struct PlacementState {
  // Held for a whole reconcile, replace or restart (the job's and the
  // verbs'): the reconciler of each reads and writes events only inside it.
  Mutex mu;
  edge::placement::RolloutEvents events GUARDED_BY(mu);
  // The outside probe's one prober, made by the first pass.
  std::once_flag proberOnce;
  std::unique_ptr<edge::placement::Prober> prober;
};

}  // namespace korvel::jobs
