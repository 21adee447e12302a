// Where an org's hosted edge instances run and which public endpoints they
// answer on, for the renderers, the egress checks, the grants and the
// prober. Reads inside the caller's transaction (org-scoped or instance);
// nothing is kept between calls.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "core/netpolicy/egress_catalog.h"
#include "store/conn.h"

namespace korvel::core {

// The edge host with that device id; the store's no-rows error when there
// is none. A stored instance list that doesn't decode reads as empty.
Result<EdgeHost> GetEdgeHost(const Context& ctx, store::DBTX& q, const DeviceID& device);
// Every edge host by device id; the first read error ends the call.
Result<std::vector<EdgeHost>> ListEdgeHosts(const Context& ctx, store::DBTX& q);

// A new placement's name: kind, org handle and the host id's last 8
// characters in lower case, joined by "-".
std::string PlacementName(std::string_view kind, std::string_view handle, std::string_view host_id);

// Every enrolled hosted instance of the org, by its device id, with the
// host it runs on. The first read error ends the call.
Result<std::map<std::string, PlacedInstance>> placedInstances(const Context& ctx, store::DBTX& q,
                                                              const OrgID& org_id);

}  // namespace korvel::core
