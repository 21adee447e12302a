// The edge verbs: infra codes and Ignition documents for an org's site
// nodes, its edge nodes and hosted instances, what its edge still needs,
// hosted relays, diag windows, edge hosts, image rollouts and the placement
// reconciler. The runs are thin: the fleet and network policy operations,
// the edge placement's Core slots, the job runner and its edge release
// gate (Core::Jobs) do the work; edge list, edge plan and edge relay do a
// little more themselves. Rows are built once and only read afterwards.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "adminapi/verbs.h"

namespace korvel::adminapi {

// The rows of the edge verbs, in row order.
std::vector<Verb> edgeVerbs();

// A device's health as edge list shows it: a JSON object loses its members
// "tunnel_up" and "lighthouse_ok"; anything else (empty, null, not an
// object, not JSON) is kept as it came.
std::string edgeListHealth(std::string_view health);

}  // namespace korvel::adminapi
