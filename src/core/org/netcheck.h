// Checks of network-policy values that org writes and org imports share:
// a NAT resource's icon and a port profile's ports. Pure functions.
#pragma once

#include <boost/json/fwd.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvel::core {

// The icon to store: empty is no icon; else a glyph name
// ^[a-z][a-z0-9-]{0,31}$, or refused.
Result<std::string> natIcon(std::string_view icon);

// Every element of the list must be a profile port (1-65535, or "lo-hi").
Status validProfilePorts(const boost::json::array& ports);

}  // namespace korvel::core
