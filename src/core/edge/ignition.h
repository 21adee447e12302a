// Edge ignition requests: the whole Ignition document with which an Owner
// or Admin (re-)creates a site node's VM, a site's gateway or an org's
// site relay. Around the document it settles the node's window record
// under two advisory locks (the pair's, then the host's): an update window
// unique among the node's pair partners and host peers, a MAC kept for the
// node's name, its hypervisor host; then mints the node's single-use infra
// code and reports whether its pair partners are ready to carry the
// traffic meanwhile. No state: safe from any thread.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/converge_state.h"
#include "base/device_state.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "core/edge/sitenode.h"
#include "core/edge/verdicts.h"
#include "core/ports/edge_plane.h"
#include "edge/ignition/ignition.h"

namespace korvel::core {

struct Core;

// The Ignition answer's records are the edge plane port's
// (core/ports/edge_plane.h).

// Checks, settles the window record, mints the code and renders.
Result<EdgeIgnitionResp> EdgeIgnition(Core& c, const Context& ctx, const EdgeIgnitionReq& req);

// Six upper-case hex pairs joined by ":", or a refusal (not twelve hex
// digits, all zeros, or multicast).
Result<std::string> NormalizeMAC(std::string_view mac);

// A fresh locally administered unicast MAC not in used; an error after 16
// used ones.
Result<std::string> newNodeMAC(const std::set<std::string>& used);

// The first label of a host name in lower case (empty for empty), or a
// refusal.
Result<std::string> normalizeNodeHost(std::string_view host);

// Whether a pair partner can carry the traffic now, and why not.
std::pair<bool, std::string> partnerReady(Time now, const PartnerFact& p);

// The state of the node's pair partners (without the site's LAN prefixes
// and the host peers).
Result<RecreateFacts> recreateFacts(
    Core& c, const Context& ctx, const OrgID& org_id, DeviceKind kind, std::string_view name,
    std::string_view site_id,
    const std::vector<std::pair<std::string, edge::ignition::Window>>& partner_windows);

}  // namespace korvel::core

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
