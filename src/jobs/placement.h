// The admin verbs' edge placement steps over the jobs' environment:
// reconcile, replace and restart, one at a time under the placement state's
// lock (with the placement job's passes), each on a fresh reconciler that
// shares its rollout events; Placement builds one for a caller of its own
// (not serialised).
#pragma once

#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "core/service/errors.h"
#include "edge/placement/reconciler.h"
#include "jobs/env.h"

namespace korvel::jobs {

core::Answered<std::optional<edge::placement::Report>> ReconcilePlacement(Env& env,
                                                                          const Context& ctx);
Result<edge::placement::ReplaceResult> ReplacePlacement(Env& env, const Context& ctx,
                                                        const edge::placement::ReplaceReq& req);
Result<edge::placement::RestartResult> RestartPlacement(Env& env, const Context& ctx,
                                                        const edge::placement::RestartReq& req);
edge::placement::Reconciler Placement(Env& env);

}  // namespace korvel::jobs
