// A lighthouse's underlay endpoints as its documents and the grants name
// them: from its placement when it is a hosted instance, else from the LAN
// addresses of its last health. A pure function; safe from any thread.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/ports/edge_plane.h"

namespace korvel::store::db {
struct Device;
}

namespace korvel::core {

// The underlay endpoints of a lighthouse: a hosted one's are its host's
// public addresses with its port; an org's own are the LAN addresses its
// health reports (none when the health doesn't decode).
std::vector<std::string> EdgeUnderlay(const std::map<std::string, PlacedInstance>& placed,
                                      const store::db::Device& d);

}  // namespace korvel::core
