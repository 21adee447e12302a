// Edge image rollouts: StartRollout opens one (only the edge release gate
// calls it, with the step that writes its release mark), the reconciler's
// rollout pass moves placements to its digest a batch at a time and ends
// it, and RolloutProgress counts where it stands. At most one rollout runs
// at a time: the database's unique index holds that across processes.
// No state; a Tx is its runner's thread's.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/gotext.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "core/ports/placement_records.h"
#include "core/service/errors.h"

namespace korvel::store {
class Tx;
}
namespace korvel::core {
struct Core;
}

namespace korvel::edge::placement {

// One rollout as returned and listed.
// The rollout records are the core's (core/ports/placement_records.h).
using core::Progress;
using core::Rollout;

// The oldest in-flight placement's age in whole seconds, as a text.
std::string OldestSeconds(const Progress& p);

// The release mark step, called with the creating transaction and the new
// rollout id; its error undoes the creation.
using MarkStep = std::function<Status(store::Tx&, int64_t rollout_id)>;

// Checks in order: the digest ("the image must be a digest,
// sha256:<64 hex>"), the batch (0 is 5; "batch must be 1-50"), the mark step
// ("a rollout needs its release mark: start it through the release gate"),
// the edge operator org, a running rollout ("rollout %d is still running"),
// a start at the same moment ("another rollout started at the same
// moment"). Then audits "edge.rollout.start" in the operator org: a failed
// audit answers the rollout beside its error.
core::Answered<Rollout> StartRollout(const Context& ctx, core::Core& c, std::string_view digest,
                                     int64_t batch, std::string_view starter, const MarkStep& mark);

// The edge operator org's id: a refusal "this instance has no edge operator
// org (edge.operator_org)" without one; the store's no-rows error for an
// unknown handle.
Result<std::string> EdgeOrgID(const Context& ctx, core::Core& c);

// The digest's counts at now, in the caller's instance transaction.
Result<Progress> RolloutProgress(const Context& ctx, store::Tx& tx, std::string_view digest,
                                 Time now);

}  // namespace korvel::edge::placement
