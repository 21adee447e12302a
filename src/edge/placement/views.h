// The read-only views of the edge fleet that the admin API's edge verbs
// answer: one rollout's status, every rollout, an org's hosted instances
// and every edge host. None writes anything; each reads in its own
// transactions. Plane serves them as the edge plane's listings.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "core/edge/init_edge.h"
#include "core/netpolicy/egress_catalog.h"
#include "edge/placement/rollout.h"
#include "protocol/records.h"

namespace korvel::core {
struct Core;
}
namespace korvel::store {
class Store;
}

namespace korvel::edge::placement {

// The views are the core's records (core/ports/placement_records.h and
// edge_plane.h).
using core::HostView;
using core::PlacementView;
using core::RolloutStatus;
using core::StatusPlacement;

// One rollout (id 0: the newest) judged at now. "no rollout yet" (a
// refusal) for id 0 with no rollout at all; the core's not-found error for
// an unknown id.
Result<RolloutStatus> GetRolloutStatus(const Context& ctx, core::Core& c, int64_t id, Time now);
// Every rollout, newest first; none at all is an absent list (null).
Result<std::optional<std::vector<Rollout>>> ListRollouts(const Context& ctx, const store::Store& s);
// The org's hosted instances by id, each with its host's report of it.
Result<std::vector<PlacementView>> ListPlacements(const Context& ctx, const store::Store& s,
                                                  const OrgID& org);
// Every edge host by device id with its placement count.
Result<std::vector<HostView>> ListHosts(const Context& ctx, const store::Store& s);

// The edge plane of core/edge with the listings above (placements, hosts,
// rollouts, rollout status), over the Core it is built for (which outlives
// it).
class Plane : public core::CoreEdgePlane {
 public:
  using core::CoreEdgePlane::CoreEdgePlane;
  Result<std::vector<PlacementView>> ListPlacements(const Context& ctx,
                                                    const OrgID& org) const override;
  Result<std::vector<HostView>> ListHosts(const Context& ctx) const override;
  Result<std::optional<std::vector<Rollout>>> ListRollouts(const Context& ctx) const override;
  Result<RolloutStatus> GetRolloutStatus(const Context& ctx, int64_t id, Time now) const override;
};

// Installs a Plane on the Core, in place of the one InitEdge installs.
// Call once at start-up.
void InitPlacement(core::Core& c);

}  // namespace korvel::edge::placement
