/*
 * Holds two lookups on an edge host's record and the edge plane used when none is installed. Each
 * DefaultEdgePlane method ignores its arguments and answers at once, so a transaction passed in is
 * neither read nor written. Admin and render calls fail with NotBuilt, the device API's steps with
 * DeviceStepNotBuilt, and Relays alone answers with null.
 */
#include "core/ports/edge_plane.h"

#include <fmt/format.h>

#include "core/service/errors.h"
#include "store/db/models_devices.h"

namespace korvel::core {

// The brackets keep the port apart from the colons of a v6 address: with only PublicV6 set to
// fd00::1, port 4000 gives the single entry "[fd00::1]:4000". A host with neither address gives an
// empty list.
std::vector<std::string> EdgeHost::Underlay(int64_t port) const {
  std::vector<std::string> out;
  if (PublicV4) out.push_back(fmt::format("{}:{}", *PublicV4, port));
  if (PublicV6) out.push_back(fmt::format("[{}]:{}", *PublicV6, port));
  return out;
}

// The pointer leads into this host's Instances, so it is valid only while the host lives and that
// list isn't changed. Don't call this on a temporary EdgeHost and keep the result.
const protocol::EdgeInstanceInfo* EdgeHost::InstanceOf(std::string_view placement) const {
  for (const protocol::EdgeInstanceInfo& i : Instances)
    if (i.placement == placement) return &i;
  return nullptr;
}

namespace ports {

Result<std::map<std::string, PlacedInstance>> DefaultEdgePlane::PlacedInstances(
    const Context&, store::Tx&, const OrgID&) const {
  // The name passed here ends up in the error text, so changing it changes what callers see.
  return Fail(NotBuilt("placedInstances"));
}

Result<std::map<std::string, SiteRelay>> DefaultEdgePlane::SiteRelays(const Context&, store::Tx&,
                                                                      const OrgID&) const {
  return Fail(NotBuilt("siteRelays"));
}

// Null is a regular answer meaning that no relay findings are served, so callers must test it
// before use.
const RelayChecks* DefaultEdgePlane::Relays() const { return nullptr; }

Status DefaultEdgePlane::SetSiteRelayPublic(const Context&, store::Tx&, const OrgID&,
                                            std::string_view, const DeviceID&) const {
  return Fail(NotBuilt("setSiteRelayPublic"));
}

Status DefaultEdgePlane::CheckSiteNodePin(const Context&, std::string_view) const {
  return Fail(NotBuilt("checkSiteNodePin"));
}

Result<Bytes> DefaultEdgePlane::RenderPlacementDoc(const Context&, store::Tx&,
                                                   const std::vector<std::string>&,
                                                   const store::db::Device&) const {
  return Fail(NotBuilt("renderPlacementDoc"));
}

Result<EdgeIgnitionResp> DefaultEdgePlane::EdgeIgnition(const Context&,
                                                        const EdgeIgnitionReq&) const {
  return Fail(NotBuilt("EdgeIgnition"));
}

Result<SiteNodeShow> DefaultEdgePlane::ShowSiteNode(const Context&, const OrgID&) const {
  return Fail(NotBuilt("ShowSiteNode"));
}

Result<Time> DefaultEdgePlane::SetEdgeDiag(const Context&, const OrgID&, const DeviceID&, int64_t,
                                           std::string_view) const {
  return Fail(NotBuilt("SetEdgeDiag"));
}

// Returns the error itself, not a failed result, since this method's answer is a refusal in any
// case. It names SetEdgeDiag, so the operator reads the same text whether or not the device id was
// well formed.
Error DefaultEdgePlane::EdgeDiagNotPlaced(const OrgID&, std::string_view, int64_t) const {
  return NotBuilt("SetEdgeDiag");
}

Result<std::vector<PlacementView>> DefaultEdgePlane::ListPlacements(const Context&,
                                                                    const OrgID&) const {
  return Fail(NotBuilt("ListPlacements"));
}

Result<std::vector<HostView>> DefaultEdgePlane::ListHosts(const Context&) const {
  return Fail(NotBuilt("ListHosts"));
}

Result<std::optional<std::vector<Rollout>>> DefaultEdgePlane::ListRollouts(const Context&) const {
  return Fail(NotBuilt("ListRollouts"));
}

Result<RolloutStatus> DefaultEdgePlane::GetRolloutStatus(const Context&, int64_t, Time) const {
  return Fail(NotBuilt("GetRolloutStatus"));
}

Status DefaultEdgePlane::RecordEdgeHost(const Context&, store::Tx&, const protocol::EdgeHostReport&,
                                        const store::db::Device&) const {
  // This step and the three below run for a device, not an operator, so they use the error form
  // that the device API sends as a protocol error.
  return Fail(DeviceStepNotBuilt("RecordEdgeHost"));
}

Status DefaultEdgePlane::LatchSiteRelay(const Context&, store::Tx&, bool, const store::db::Device&,
                                        const protocol::Health&) const {
  return Fail(DeviceStepNotBuilt("LatchSiteRelay"));
}

Status DefaultEdgePlane::LatchGateway(const Context&, store::Tx&, Time, const store::db::Device&,
                                      const protocol::Health&) const {
  return Fail(DeviceStepNotBuilt("LatchGateway"));
}

Result<std::vector<std::string>> DefaultEdgePlane::DecommissionPredecessors(
    const Context&, store::Tx&, Time, const store::db::Device&) const {
  return Fail(DeviceStepNotBuilt("DecommissionPredecessors"));
}

std::shared_ptr<const EdgePlane> NoEdgePlane() {
  // C++ initialises a function-local static once even when several threads arrive together, so no
  // lock is needed. The object has no fields and is shared as const, so concurrent callers can't
  // affect each other.
  static const std::shared_ptr<const EdgePlane> none = std::make_shared<DefaultEdgePlane>();
  return none;
}

}  // namespace ports
}  // namespace korvel::core
