// The product's own org-zone domain, its short name run together with
// "net": org handles are published as names under it when a deployment
// configures no DNS suffix of its own, and no display name may claim it.
#pragma once

#include <string_view>

namespace korvel::protocol {

inline constexpr std::string_view kOrgZoneDomain = "krvl.net";

}  // namespace korvel::protocol
