#pragma once
// The edge plane this library builds (core/ports/edge_plane.h): where an
// org's hosted instances run, its site relays, a relay's declared address,
// the relay findings, the site-node pin, the placement document, the diag
// window, Ignition, the edge host reports and the latches. The placement
// listings are the edge placement's, which extends this plane.

#include <string>
#include <string_view>
#include <vector>

#include "base/ids.h"
#include "core/ports/edge_plane.h"

namespace korvel::core {

struct Core;

// Serves the edge plane from this library over the Core it is built for
// (which outlives it); the placement listings refuse as the default does
// (the edge placement's plane serves them).
class CoreEdgePlane : public ports::EdgePlane, public ports::RelayChecks {
 public:
  explicit CoreEdgePlane(Core& c) : c_(c) {}

  Result<std::map<std::string, PlacedInstance>> PlacedInstances(const Context& ctx, store::Tx& tx,
                                                                const OrgID& org) const override;
  Result<std::map<std::string, SiteRelay>> SiteRelays(const Context& ctx, store::Tx& tx,
                                                      const OrgID& org) const override;
  const ports::RelayChecks* Relays() const override { return this; }
  Result<std::vector<Finding>> RelayFindings(
      const Context& ctx, store::Tx& tx,
      const std::vector<store::db::Device>& devices) const override;
  Status SetSiteRelayPublic(const Context& ctx, store::Tx& tx, const OrgID& org,
                            std::string_view value, const DeviceID& device) const override;
  Status CheckSiteNodePin(const Context& ctx, std::string_view digest) const override;
  Result<Bytes> RenderPlacementDoc(const Context& ctx, store::Tx& tx,
                                   const std::vector<std::string>& caps,
                                   const store::db::Device& host) const override;
  Result<EdgeIgnitionResp> EdgeIgnition(const Context& ctx,
                                        const EdgeIgnitionReq& req) const override;
  Result<SiteNodeShow> ShowSiteNode(const Context& ctx, const OrgID& org) const override;
  Result<Time> SetEdgeDiag(const Context& ctx, const OrgID& org, const DeviceID& device,
                           int64_t minutes, std::string_view actor) const override;
  Error EdgeDiagNotPlaced(const OrgID& org, std::string_view device_as_typed,
                          int64_t minutes) const override;
  Result<std::vector<PlacementView>> ListPlacements(const Context& ctx,
                                                    const OrgID& org) const override;
  Result<std::vector<HostView>> ListHosts(const Context& ctx) const override;
  Result<std::optional<std::vector<Rollout>>> ListRollouts(const Context& ctx) const override;
  Result<RolloutStatus> GetRolloutStatus(const Context& ctx, int64_t id, Time now) const override;
  Status RecordEdgeHost(const Context& ctx, store::Tx& tx, const protocol::EdgeHostReport& report,
                        const store::db::Device& device) const override;
  Status LatchSiteRelay(const Context& ctx, store::Tx& tx, bool placed,
                        const store::db::Device& device,
                        const protocol::Health& health) const override;
  Status LatchGateway(const Context& ctx, store::Tx& tx, Time now, const store::db::Device& device,
                      const protocol::Health& health) const override;
  Result<std::vector<std::string>> DecommissionPredecessors(
      const Context& ctx, store::Tx& tx, Time now, const store::db::Device& device) const override;

 protected:
  Core& c_;
};

// Installs a CoreEdgePlane when the Core still has the default plane; a
// plane already installed (by a test, or by the control role) is kept.
// Call once, before any request task starts.
void InitEdge(Core& c);

}  // namespace korvel::core
