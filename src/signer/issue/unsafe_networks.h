// The signer's own check of a gateway's unsafe networks: re-derived from the
// rows it read, and accepted only when the decision carries exactly them.
// Never narrowed. Pure; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "policy/issuance/records.h"

namespace korvel::signer {

// "[a b c]": a list of prefixes as the refusal texts print it.
std::string PrefixList(const std::vector<IPPrefix>& list);

// The expected list is UnsafeNetworks over org and device (its refusal is
// returned as it is); it must be exactly the wanted list (a gateway's NAT
// slice, then its NAT64 prefix, then each egress prefix not already
// listed; empty for other kinds); an IPv6 entry must be the site's NAT64
// prefix inside one of the org's NAT allocations; no entry may overlap
// another site's NAT range (other_site_nat); and the decision's list must
// equal the expected list entry by entry. Gives the expected list.
Result<std::vector<IPPrefix>> checkUnsafeNetworks(const std::vector<IPPrefix>& other_site_nat,
                                                  const std::vector<IPPrefix>& decision,
                                                  const policy::issuance::Org& org,
                                                  const policy::issuance::Device& device);

}  // namespace korvel::signer
