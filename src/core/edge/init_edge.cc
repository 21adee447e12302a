/*
 * Joins the edge plane port to the functions of this folder: each method hands its arguments to
 * one free function and returns its result unchanged. Methods that take a transaction work inside
 * the caller's, and nothing here begins or commits one. Four methods, for placements, hosts and
 * rollouts, pass the call to the port's NoEdgePlane object instead. InitEdge puts the plane into a
 * Core, and the plane then works on that same Core through a reference.
 */
#include "core/edge/init_edge.h"

#include "base/json.h"
#include "core/core.h"
#include "core/edge/diag.h"
#include "core/edge/edge_hosts.h"
#include "core/edge/ignition.h"
#include "core/edge/latches.h"
#include "core/edge/placement.h"
#include "core/edge/site_relays.h"
#include "core/edge/sitenode.h"
#include "core/ports/edge_plane.h"
#include "protocol/records.h"
#include "store/db/models_devices.h"
#include "store/store.h"

namespace korvel::core {

// The free function differs from the method only in the case of its first letter, so it needs no
// namespace prefix. It gets no Core: the caller's transaction and the org are all it works from.
Result<std::map<std::string, PlacedInstance>> CoreEdgePlane::PlacedInstances(
    const Context& ctx, store::Tx& tx, const OrgID& org) const {
  return placedInstances(ctx, tx, org);
}

Result<std::map<std::string, SiteRelay>> CoreEdgePlane::SiteRelays(const Context& ctx,
                                                                   store::Tx& tx,
                                                                   const OrgID& org) const {
  return siteRelays(ctx, tx, org);
}

// This method and the three after it answer just as they would before InitEdge, so installing this
// plane changes nothing for their callers.
Result<std::vector<PlacementView>> CoreEdgePlane::ListPlacements(const Context& ctx,
                                                                 const OrgID& org) const {
  return ports::NoEdgePlane()->ListPlacements(ctx, org);
}

Result<std::vector<HostView>> CoreEdgePlane::ListHosts(const Context& ctx) const {
  return ports::NoEdgePlane()->ListHosts(ctx);
}

Result<std::optional<std::vector<Rollout>>> CoreEdgePlane::ListRollouts(const Context& ctx) const {
  return ports::NoEdgePlane()->ListRollouts(ctx);
}

Result<RolloutStatus> CoreEdgePlane::GetRolloutStatus(const Context& ctx, int64_t id,
                                                      Time now) const {
  return ports::NoEdgePlane()->GetRolloutStatus(ctx, id, now);
}

Result<std::vector<Finding>> CoreEdgePlane::RelayFindings(
    const Context& ctx, store::Tx& tx, const std::vector<store::db::Device>& devices) const {
  return relayFindings(c_, ctx, tx, devices);
}

Status CoreEdgePlane::SetSiteRelayPublic(const Context& ctx, store::Tx& tx, const OrgID& org,
                                         std::string_view value, const DeviceID& device) const {
  return setSiteRelayPublic(ctx, tx, org, value, device);
}

// The context stays unnamed because the check takes only the Core and the digest.
Status CoreEdgePlane::CheckSiteNodePin(const Context&, std::string_view digest) const {
  return checkSiteNodePin(c_, digest);
}

Result<Bytes> CoreEdgePlane::RenderPlacementDoc(const Context& ctx, store::Tx& tx,
                                                const std::vector<std::string>& caps,
                                                const store::db::Device& host) const {
  return renderPlacementDoc(c_, ctx, tx, caps, host);
}

// The core:: prefix is needed here and in the methods below that share their function's name.
// Inside the class the bare name finds the member first and hides the free function, so the call
// with c_ would not compile.
Result<EdgeIgnitionResp> CoreEdgePlane::EdgeIgnition(const Context& ctx,
                                                     const EdgeIgnitionReq& req) const {
  return core::EdgeIgnition(c_, ctx, req);
}

Result<SiteNodeShow> CoreEdgePlane::ShowSiteNode(const Context& ctx, const OrgID& org) const {
  return core::ShowSiteNode(c_, ctx, org);
}

Result<Time> CoreEdgePlane::SetEdgeDiag(const Context& ctx, const OrgID& org,
                                        const DeviceID& device, int64_t minutes,
                                        std::string_view actor) const {
  return core::SetEdgeDiag(c_, ctx, org, device, minutes, actor);
}

// Returns an Error and not a Result: there is no success case, the call only builds the refusal
// for the device as it was typed.
Error CoreEdgePlane::EdgeDiagNotPlaced(const OrgID& org, std::string_view device_as_typed,
                                       int64_t minutes) const {
  return core::EdgeDiagNotPlaced(org, device_as_typed, minutes);
}

// The function takes the report by pointer. On this path it is never null, since it is the address
// of the caller's reference, and it is valid for the length of the call.
Status CoreEdgePlane::RecordEdgeHost(const Context& ctx, store::Tx& tx,
                                     const protocol::EdgeHostReport& report,
                                     const store::db::Device& device) const {
  return core::RecordEdgeHost(c_, ctx, tx, &report, device);
}

// Neither latch is given the Core; they work through the caller's transaction. LatchGateway also
// takes the time from its caller, while this one takes none.
Status CoreEdgePlane::LatchSiteRelay(const Context& ctx, store::Tx& tx, bool placed,
                                     const store::db::Device& device,
                                     const protocol::Health& health) const {
  return core::LatchSiteRelay(ctx, tx, placed, device, health);
}

Status CoreEdgePlane::LatchGateway(const Context& ctx, store::Tx& tx, Time now,
                                   const store::db::Device& device,
                                   const protocol::Health& health) const {
  return core::LatchGateway(ctx, tx, now, device, health);
}

Result<std::vector<std::string>> CoreEdgePlane::DecommissionPredecessors(
    const Context& ctx, store::Tx& tx, Time now, const store::db::Device& device) const {
  return core::DecommissionPredecessors(ctx, tx, now, device);
}

// Installs the plane only while Edge is still the NoEdgePlane object, so a second call does
// nothing and a plane set earlier stays. The test compares pointers and therefore relies on
// NoEdgePlane returning the same object each time; a null Edge would not match and would stay
// null. The Core owns the plane and the plane refers back to it, so the Core must stay at its
// address for as long as the plane is in use.
void InitEdge(Core& c) {
  if (c.Edge == ports::NoEdgePlane()) c.Edge = std::make_shared<CoreEdgePlane>(c);
}

}  // namespace korvel::core
