// The operations that give an org another NAT /64: a local draw from the
// NAT region (AddNATPrefix), or a registry request for one that an Owner
// approves (RequestNATPrefix; finishing it records the prefix). Free
// functions over Core; no state of their own.
#pragma once

#include <boost/describe.hpp>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/json.h"
#include "core/org/trust.h"  // PendingAnchor

namespace korvel::core {

struct Core;

struct NATPrefixInfo {
  std::string prefix;
  std::string source;  // "local"
};
BOOST_DESCRIBE_STRUCT(NATPrefixInfo, (), (prefix, source))

// Draws and records one more NAT /64 for the org in an org transaction,
// audited "org.nat-prefix.add"; the generation is not bumped (a /64 alone
// changes no machine's documents).
Result<NATPrefixInfo> AddNATPrefix(Core& c, const Context& ctx, const OrgID& org,
                                   std::string_view actor);

// Files the Owner approval of a nat-allocation statement for a registered
// org, chained to its head, for a /64 the registry proposes.
Result<PendingAnchor> RequestNATPrefix(Core& c, const Context& ctx, const OrgID& org,
                                       std::string_view actor);

}  // namespace korvel::core

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::core::NATPrefixInfo);
