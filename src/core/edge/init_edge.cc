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
#include "protocol/records.h"
#include "store/db/models_devices.h"
#include "store/store.h"

namespace korvel::core {

void InitEdge(Core& c) {
  FillSlot(c.placedInstances, [](const Context& ctx, store::Tx& tx, std::string_view org) {
    return placedInstances(ctx, tx, org);
  });
  FillSlot(c.siteRelays, siteRelays);
  FillSlot(c.setSiteRelayPublic, setSiteRelayPublic);
  FillSlot(c.relayFindings,
           [&c](const Context& ctx, store::Tx& tx, const std::vector<store::db::Device>& devices) {
             return relayFindings(c, ctx, tx, devices);
           });
  FillSlot(c.SetEdgeDiag,
           [&c](const Context& ctx, std::string_view org, std::string_view dev, int64_t minutes,
                std::string_view actor) { return SetEdgeDiag(c, ctx, org, dev, minutes, actor); });
  FillSlot(c.RecordEdgeHost,
           [&c](const Context& ctx, store::Tx& tx, const protocol::EdgeHostReport& report,
                const store::db::Device& d) { return RecordEdgeHost(c, ctx, tx, &report, d); });
  FillSlot(c.renderPlacementDoc,
           [&c](const Context& ctx, store::Tx& tx, const std::vector<std::string>& caps,
                const store::db::Device& d) { return renderPlacementDoc(c, ctx, tx, caps, d); });
  FillSlot(c.LatchGateway, LatchGateway);
  FillSlot(c.LatchSiteRelay, LatchSiteRelay);
  FillSlot(c.DecommissionPredecessors, DecommissionPredecessors);
  FillSlot(c.checkSiteNodePin,
           [&c](const Context&, std::string_view pin) { return checkSiteNodePin(c, pin); });
  FillSlot(c.EdgeIgnition,
           [&c](const Context& ctx, const EdgeIgnitionReq& req) -> Result<std::string> {
             return json::Marshal(KORVEL_TRY(EdgeIgnition(c, ctx, req)));
           });
  FillSlot(c.ShowSiteNode, [&c](const Context& ctx, std::string_view org) -> Result<std::string> {
    return json::Marshal(KORVEL_TRY(ShowSiteNode(c, ctx, org)));
  });
  // (each slot this library serves: one line above this comment)
}

}  // namespace korvel::core
