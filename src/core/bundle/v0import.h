// The org of a predecessor import: the directory row, the org row with the
// predecessor's IPv4 range and the predecessor-compatible render profile
// ("v0compat"), the generation, the settings, the three /64 prefixes and
// the base firewall rules under the predecessor's zone names. No anchor, CA
// or trust document: the importer adds them afterwards with the signer.
// Idempotent on the handle. Keeps no state; safe from any thread.
#pragma once

#include <boost/json/value.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/ip.h"

namespace korvel::core {

struct Core;

struct ImportedOrgReq {
  std::string Handle;
  std::string DisplayName;           // empty: the handle; stored as given
  std::optional<IPPrefix> V6Prefix;  // the /48 to keep; absent: a random one
  IPPrefix V4Prefix;                 // the predecessor's range, taken as given
  std::string Slug;                  // the org's predecessor name, kept as v0_slug
  // Settings the importer carries over; each replaces the creation value.
  std::map<std::string, boost::json::value> Settings;
  std::string Actor;  // the importer's default is "system:import-v0"
};

struct ImportedOrg {
  std::string id;
  bool created = false;  // false: the handle was already held, nothing changed
};

// The org holding the handle when the directory holds it (a deleted org
// included), else a new one. Refused: an invalid or reserved handle, a /48
// in the NAT region, a site_node_image setting off the listing. A failure
// after the handle claim gives the handle back.
Result<ImportedOrg> CreateImportedOrg(Core& c, const Context& ctx, const ImportedOrgReq& req);

}  // namespace korvel::core
