// The site, NAT and org prefix verbs of the admin table (site add, set and
// list; nat add, set, remove and list; org nat-prefix add; org v4 add) and
// the argument grammars they share: LAN prefixes, NAT ports and the HTTPS
// front. The runs add only the checks of their own grammars and order;
// every other rule is the network policy's. Pure functions and read-only
// rows; safe from every task.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "adminapi/verbs.h"
#include "adminclient/wire.h"
#include "base/error.h"
#include "base/ip.h"
#include "core/netpolicy/nat.h"

namespace korvel::adminapi {

// site add ... org v4 add, in row order.
std::vector<Verb> siteVerbs();

// lan_cidrs: each element trimmed must be a prefix, else "lan_cidrs: <reason>".
Result<std::vector<IPPrefix>> lanPrefixes(const adminclient::Args& a);

// ports: each element trimmed a whole decimal number (sign allowed), else
// "ports: <reason>"; no range or protocol is checked here.
Result<std::vector<int64_t>> parseNatPorts(const adminclient::Args& a);

// https: "" is no front; "<lan-port>[:scheme]" with the scheme "http" when
// absent or empty; a port that isn't a whole number is refused.
Result<std::optional<core::HTTPSFront>> parseHTTPSFront(std::string_view text);

}  // namespace korvel::adminapi
