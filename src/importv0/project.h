// One imported org in the predecessor's model, read afresh inside the
// caller's org transaction from the current native rows plus what the
// import kept: the only input of the predecessor-shaped renders. Nothing is
// cached; each call reads anew.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "render/dadaze/ports.h"
#include "render/dadaze/v0.h"
#include "render/nft/ruleset.h"
#include "render/profile/v0compat.h"
#include "store/store.h"

namespace korvel::importv0 {

struct V0Site {
  std::string Slug;
  std::string NATSlice;  // empty: none
  std::vector<std::string> LANCIDRs;
  std::string LANIface;
  std::vector<std::string> Gateways;  // host names, the predecessor's order
  std::vector<render::nft::Mapping> Mappings;
  std::vector<render::dadaze::V0NATZoneRule> ZoneRules;
};

struct V0Org {
  std::string CIDR;
  render::profile::V0Policy Policy;
  std::vector<std::string> Blocklist;
  render::dadaze::PortCatalog Catalog;
  std::vector<V0Site> Sites;
};

struct V0Device {
  std::string IP;
  std::string Role;
  std::string Posture, Zone;
  std::vector<std::string> Profiles;
  std::vector<render::dadaze::V0ExternalSpec> ExternalInbound;
  std::string OS;
};

struct Projected {
  V0Org Org;
  std::map<std::string, V0Device> Devices;  // by device id
  std::map<std::string, std::string> IPs;   // device id -> predecessor address
  std::string Slug, State;
};

// core's kErrNotV0Import, unwrapped, for an org without an import row.
Result<Projected> Project(const Context& ctx, store::Tx& tx);

}  // namespace korvel::importv0
