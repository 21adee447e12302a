// The exit addresses an active egress row recorded when it went active
// (its exit_addrs column), as the gate writes them and the render and the
// findings read them. Pure functions.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace korvel::core {

// Anchor site id -> the one IPv4 address (dotted quad) its gateways were
// seen from when the row went active.
using ExitAddrs = std::map<std::string, std::string>;

// The exit_addrs column read leniently: anything but a JSON object of
// strings (null included) gives an empty map.
ExitAddrs parseExitAddrs(std::string_view json);

}  // namespace korvel::core
