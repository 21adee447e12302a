// A predecessor site row's ranges, as the plan checks them and the import
// writes them. Pure.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "importv0/export.h"

namespace korvel::importv0 {

struct SiteRead {
  std::string ID;  // RowKey
  std::vector<IPPrefix> LANs;
  std::optional<IPPrefix> Slice;
};

// site_lan_cidrs, else site_lan_cidr; nat_slice when not empty. Errors:
// "site %s: lan %q: %w", "site %s: nat_slice: %w".
Result<SiteRead> siteRanges(const Row& row);

// The texts that parse as prefixes, in order.
std::vector<IPPrefix> parsePrefixes(const std::vector<std::string>& l);

}  // namespace korvel::importv0
