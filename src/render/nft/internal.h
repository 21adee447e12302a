// Helpers the gateway documents share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvel::render::nft::detail {

// Clamps the TCP maximum segment size to the route's MTU.
inline constexpr std::string_view kClamp =
    "tcp flags & (syn|rst) == syn tcp option maxseg size set rt mtu";

// An ascending copy, repeats kept; "nft: port %d out of range" for the first
// port (in the given order) outside 1 to 65535.
Result<std::vector<int64_t>> SortedPorts(const std::vector<int64_t>& ports);

// "{ 80, 443 }", braces also for a single port.
std::string PortSet(const std::vector<int64_t>& ports);

// "{ a, b }" of texts.
std::string BraceSet(const std::vector<std::string>& items);

}  // namespace korvel::render::nft::detail
