#include "core/ports/edge_plane.h"

#include <fmt/format.h>

#include "core/service/errors.h"
#include "store/db/models_devices.h"

namespace korvel::core {

std::vector<std::string> EdgeHost::Underlay(int64_t port) const {
  std::vector<std::string> out;
  if (PublicV4) out.push_back(fmt::format("{}:{}", *PublicV4, port));
  if (PublicV6) out.push_back(fmt::format("[{}]:{}", *PublicV6, port));
  return out;
}

const protocol::EdgeInstanceInfo* EdgeHost::InstanceOf(std::string_view placement) const {
  for (const protocol::EdgeInstanceInfo& i : Instances)
    if (i.placement == placement) return &i;
  return nullptr;
}

namespace ports {

Result<std::map<std::string, PlacedInstance>> EdgePlane::PlacedInstances(const Context&, store::Tx&,
                                                                         std::string_view) const {
  return Fail(NotBuilt("placedInstances"));
}

Result<std::map<std::string, SiteRelay>> EdgePlane::SiteRelays(const Context&, store::Tx&,
                                                               std::string_view) const {
  return Fail(NotBuilt("siteRelays"));
}

bool EdgePlane::OffersRelayFindings() const { return false; }

Result<std::vector<Finding>> EdgePlane::RelayFindings(const Context&, store::Tx&,
                                                      const std::vector<store::db::Device>&) const {
  return Fail(NotBuilt("relayFindings"));
}

Status EdgePlane::SetSiteRelayPublic(const Context&, store::Tx&, std::string_view, std::string_view,
                                     std::string_view) const {
  return Fail(NotBuilt("setSiteRelayPublic"));
}

Status EdgePlane::CheckSiteNodePin(const Context&, std::string_view) const {
  return Fail(NotBuilt("checkSiteNodePin"));
}

Result<Bytes> EdgePlane::RenderPlacementDoc(const Context&, store::Tx&,
                                            const std::vector<std::string>&,
                                            const store::db::Device&) const {
  return Fail(NotBuilt("renderPlacementDoc"));
}

Result<std::string> EdgePlane::EdgeIgnition(const Context&, const EdgeIgnitionReq&) const {
  return Fail(NotBuilt("EdgeIgnition"));
}

Result<std::string> EdgePlane::ShowSiteNode(const Context&, std::string_view) const {
  return Fail(NotBuilt("ShowSiteNode"));
}

Result<Time> EdgePlane::SetEdgeDiag(const Context&, std::string_view, std::string_view, int64_t,
                                    std::string_view) const {
  return Fail(NotBuilt("SetEdgeDiag"));
}

Result<std::string> EdgePlane::ListPlacements(const Context&, std::string_view) const {
  return Fail(NotBuilt("ListPlacements"));
}

Result<std::string> EdgePlane::ListHosts(const Context&) const {
  return Fail(NotBuilt("ListHosts"));
}

Result<std::string> EdgePlane::ListRollouts(const Context&) const {
  return Fail(NotBuilt("ListRollouts"));
}

Result<std::string> EdgePlane::GetRolloutStatus(const Context&, int64_t, Time) const {
  return Fail(NotBuilt("GetRolloutStatus"));
}

Status EdgePlane::RecordEdgeHost(const Context&, store::Tx&, const protocol::EdgeHostReport&,
                                 const store::db::Device&) const {
  return Fail(DeviceStepNotBuilt("RecordEdgeHost"));
}

Status EdgePlane::LatchSiteRelay(const Context&, store::Tx&, bool, const store::db::Device&,
                                 const protocol::Health&) const {
  return Fail(DeviceStepNotBuilt("LatchSiteRelay"));
}

Status EdgePlane::LatchGateway(const Context&, store::Tx&, Time, const store::db::Device&,
                               const protocol::Health&) const {
  return Fail(DeviceStepNotBuilt("LatchGateway"));
}

Result<std::vector<std::string>> EdgePlane::DecommissionPredecessors(
    const Context&, store::Tx&, Time, const store::db::Device&) const {
  return Fail(DeviceStepNotBuilt("DecommissionPredecessors"));
}

std::shared_ptr<const EdgePlane> NoEdgePlane() {
  static const std::shared_ptr<const EdgePlane> none = std::make_shared<EdgePlane>();
  return none;
}

}  // namespace ports
}  // namespace korvel::core
