// Site nodes going live: a gateway or an unplaced relay of the org itself
// is routed to and published only once its device's edge_live_since is set,
// which these latches do once, from the node's own check-in report; and the
// devices a new site node replaces are decommissioned. All run inside the
// caller's org transaction (the check-in's or the enrolment's), whose
// failure they fail as a whole. No state: safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace korvel::store {
class Tx;
namespace db {
struct Device;
}
}  // namespace korvel::store
namespace korvel::protocol {
struct Health;
}

namespace korvel::core {

// Latches an active gateway live on the first report of its service
// running, its config applied and its nft document applied or unchanged:
// locks the org's gateways of its name in id order, re-reads its status,
// latches, decommissions its predecessors, bumps and audits
// "edge.gateway.live". Anything else: no effect.
Status LatchGateway(const Context& ctx, store::Tx& tx, Time now, const store::db::Device& d,
                    const protocol::Health& health);

// Latches an active relay that no placement names live on the first report
// of its service running and its config applied; bumps and audits
// "edge.relay.live".
Status LatchSiteRelay(const Context& ctx, store::Tx& tx, bool placed, const store::db::Device& d,
                      const protocol::Health& health);

// Decommissions the org's other active, pending or dormant devices of d's
// kind and name at now, in id order, each audited "device.decommission";
// their ids.
Result<std::vector<std::string>> DecommissionPredecessors(const Context& ctx, store::Tx& tx,
                                                          Time now, const store::db::Device& d);

}  // namespace korvel::core
