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

struct StatusPlacement {
  std::string placement, org, kind, host;
  std::optional<Time> moved_at;
  int64_t age_s = 0;
  std::string state;
  bool on_digest = false;
  std::string why;
  static constexpr std::array<std::string_view, 4> kJsonOmitEmpty{"moved_at", "age_s", "state",
                                                                  "why"};
};
BOOST_DESCRIBE_STRUCT(StatusPlacement, (),
                      (placement, org, kind, host, moved_at, age_s, state, on_digest, why))

struct RolloutStatus {
  Rollout rollout;
  int64_t elapsed_s = 0;
  Progress progress;
  int64_t oldest_s = 0;
  std::optional<int64_t> eta_s;
  std::vector<StatusPlacement> in_flight, held, failed;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"eta_s"};
};
BOOST_DESCRIBE_STRUCT(RolloutStatus, (),
                      (rollout, elapsed_s, progress, oldest_s, eta_s, in_flight, held, failed))

struct PlacementView {
  std::string id, host, kind, name;
  int64_t port = 0;
  std::string addr;
  std::vector<std::string> underlay;
  std::string image, rollout, device;
  bool pending = false;
  int64_t restart_seq = 0;
  std::optional<protocol::EdgeInstanceInfo> instance;
  static constexpr std::array<std::string_view, 2> kJsonOmitEmpty{"device", "instance"};
};
BOOST_DESCRIBE_STRUCT(PlacementView, (),
                      (id, host, kind, name, port, addr, underlay, image, rollout, device, pending,
                       restart_seq, instance))

// Every field of the host record, then how many placements stand on it.
struct HostView : core::EdgeHost {
  int64_t placements = 0;
};
BOOST_DESCRIBE_STRUCT(HostView, (core::EdgeHost), (placements))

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
// rollouts, rollout status) as JSON answers, over the Core it is built for
// (which outlives it).
class Plane : public core::CoreEdgePlane {
 public:
  using core::CoreEdgePlane::CoreEdgePlane;
  Result<std::string> ListPlacements(const Context& ctx, const OrgID& org) const override;
  Result<std::string> ListHosts(const Context& ctx) const override;
  Result<std::string> ListRollouts(const Context& ctx) const override;
  Result<std::string> GetRolloutStatus(const Context& ctx, int64_t id, Time now) const override;
};

// Installs a Plane on the Core, in place of the one InitEdge installs.
// Call once at start-up.
void InitPlacement(core::Core& c);

}  // namespace korvel::edge::placement

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::edge::placement::RolloutStatus);
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::edge::placement::HostView>);
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::edge::placement::PlacementView>);
KORVEL_JSON_EXTERN(Marshal, korvel::edge::placement::HostView);
KORVEL_JSON_EXTERN(Marshal, korvel::edge::placement::PlacementView);
