// The registry's rules that other parts of the system apply on their own:
// the handle rule and the reserved handles, the display-name rule for org
// names, the CA check of ca statements and the default NAT region. Pure
// functions over constant tables; safe from any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "registry/state.h"

namespace korvel::registry {

// The handles no org may register. The fold doesn't consult them; the
// allocator, the registry server and org creation do.
inline constexpr std::array<std::string_view, 13> kReservedHandles = {
    "www",    "ns1",   "ns2",  "splash", "api",    "registry", "join",
    "korvel", "admin", "mail", "infra",  "status", "console",
};
bool ReservedHandle(std::string_view handle);

// 1 to 63 characters of a-z, 0-9 and hyphen, no hyphen first or last.
bool ValidHandle(std::string_view handle);

// The display-name rule for an org with this handle: the product's name is
// let through only when the handle begins with "korvel".
Status DisplayNameOK(std::string_view display_name, std::string_view handle);

// fd14:4fbb:fff0::/44: the default prefix of the "nat-region" reservation.
const IPPrefix& DefaultNATRegion();

// The CA check of a ca statement's payload.
Result<CAState> ParseCAPayload(std::string_view ca_sha, std::string_view curve,
                               const std::vector<std::string>& networks, std::string_view not_after,
                               std::string_view pem);

}  // namespace korvel::registry
