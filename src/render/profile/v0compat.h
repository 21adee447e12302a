// The predecessor-compatible ("v0compat") render profile and the records of a
// compatibility render that the egress rules read. A loaded profile is a
// plain value that nothing changes: one may serve any number of threads.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip.h"

namespace korvel::render::profile {

// The profile, read from the embedded "profiles/v0compat.json".
struct V0Profile {
  std::string name;                                  // "v0compat"
  IPPrefix overlay_supernet;                         // every predecessor org's overlay block
  IPPrefix nat_supernet;                             // the predecessor's NAT addresses
  int64_t egress_floor = 0;                          // shortest egress prefix length
  std::vector<std::string> egress_gateway_statuses;  // egress statuses gateways carry
};
BOOST_DESCRIBE_STRUCT(V0Profile, (),
                      (name, overlay_supernet, nat_supernet, egress_floor, egress_gateway_statuses))

// One NAT site of a client's predecessor policy.
struct V0NATSite {
  std::string site;                   // the site's name
  std::string slice;                  // its NAT slice as prefix text
  std::vector<std::string> gateways;  // its gateways; empty means the org's
  bool operator==(const V0NATSite&) const = default;
};
BOOST_DESCRIBE_STRUCT(V0NATSite, (), (site, slice, gateways))

// A client's predecessor-compatible policy (the parts read so far).
struct V0Policy {
  std::vector<V0NATSite> nat_sites;
};
BOOST_DESCRIBE_STRUCT(V0Policy, (), (nat_sites))

// One egress entry of a compatibility render.
struct EgressEntry {
  std::string name;
  std::vector<std::string> cidrs;         // destination prefixes as texts
  std::string status;                     // "arming", "active", ...
  std::vector<std::string> anchor_sites;  // sites whose gateways carry it out
  std::vector<std::string> via;           // gateways endpoints route through
  std::vector<std::string> device_scope;  // devices it is limited to; empty: all
  bool operator==(const EgressEntry&) const = default;
};
BOOST_DESCRIBE_STRUCT(EgressEntry, (), (name, cidrs, status, anchor_sites, via, device_scope))

// Loads the embedded profile anew. Errors: "v0compat profile: %w" when it does
// not decode, "v0compat profile: incomplete" when its name is not "v0compat"
// or its overlay supernet is not a valid prefix.
Result<V0Profile> V0Compat();

// The loader's checks over the bytes of a profile file (V0Compat reads the
// embedded one); for tests of a broken file.
Result<V0Profile> LoadV0Profile(std::string_view json);

}  // namespace korvel::render::profile
