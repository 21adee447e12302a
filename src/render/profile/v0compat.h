// The predecessor-compatible ("v0compat") render profile and the records of a
// compatibility render that the egress rules read. A loaded profile is a
// plain value that nothing changes: one may serve any number of threads.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "base/json.h"
#include "render/profile/paths.h"

namespace korvel::render::profile {

// The certificate group names the predecessor's firewall rules use.
struct V0Groups {
  std::string techs;
  std::string client;
  std::string external;
};
BOOST_DESCRIBE_STRUCT(V0Groups, (), (techs, client, external))

// The profile, read from the embedded "profiles/v0compat.json": every
// constant of the predecessor's configuration builder.
struct V0Profile {
  std::string name;           // "v0compat"
  IPPrefix overlay_supernet;  // every predecessor org's overlay block
  IPPrefix nat_supernet;      // the predecessor's NAT addresses
  // Host offsets (first, last) from an org's network address, per role.
  std::map<std::string, std::array<int64_t, 2>> dev_ranges;
  int64_t external_prefix_bits = 0;  // length of the external devices' block
  V0Groups groups;
  std::vector<std::string> endpoint_postures;  // roles rendered as endpoints
  std::vector<std::string> legacy_endpoint;    // older endpoint roles ("overlayonly")
  std::vector<std::string> infra_roles;
  std::vector<std::string> zones;  // carried, not read
  std::string default_zone;
  std::vector<std::string> resource_zones;  // endpoints here take profile ports
  std::map<std::string, PKIPaths> platforms;
  std::string default_platform;
  PKIPaths infra_pki;
  std::string tun_dev;
  std::string cipher;
  int64_t listen_port = 0;
  std::string lighthouse_placeholder;  // a lighthouse endpoint the policy lacks
  int64_t nat_metric = 0;
  int64_t via_weight = 0;
  int64_t egress_floor = 0;  // shortest egress prefix length
  int64_t egress_metric = 0;
  std::vector<std::string> egress_gateway_statuses;   // statuses gateways carry
  std::vector<std::string> egress_endpoint_statuses;  // statuses endpoints route
  int64_t external_outbound_port = 0;
};
BOOST_DESCRIBE_STRUCT(V0Profile, (),
                      (name, overlay_supernet, nat_supernet, dev_ranges, external_prefix_bits,
                       groups, endpoint_postures, legacy_endpoint, infra_roles, zones, default_zone,
                       resource_zones, platforms, default_platform, infra_pki, tun_dev, cipher,
                       listen_port, lighthouse_placeholder, nat_metric, via_weight, egress_floor,
                       egress_metric, egress_gateway_statuses, egress_endpoint_statuses,
                       external_outbound_port))

// One NAT site of a client's predecessor policy.
struct V0NATSite {
  std::string site;                   // the site's name
  std::string slice;                  // its NAT slice as prefix text
  std::vector<std::string> gateways;  // its gateways; empty means the org's
  bool operator==(const V0NATSite&) const = default;
};
BOOST_DESCRIBE_STRUCT(V0NATSite, (), (site, slice, gateways))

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

// A client's predecessor-compatible policy, stored as JSON with an imported
// org. Read it with ParseV0Policy.
struct V0Policy {
  std::map<std::string, std::string> lighthouse_endpoints;  // overlay address -> endpoint
  std::vector<std::string> gateways;
  std::vector<V0NATSite> nat_sites;
  std::vector<std::string> relays;
  std::vector<std::string> relays_resource;  // relays outside the default zone
  std::optional<bool> am_relay;              // absent: lighthouses relay
  std::vector<EgressEntry> egress;
  bool operator==(const V0Policy&) const = default;
};
BOOST_DESCRIBE_STRUCT(V0Policy, (),
                      (lighthouse_endpoints, gateways, nat_sites, relays, relays_resource, am_relay,
                       egress))

// Reads a stored policy. Egress elements that are not objects are skipped
// (older policies kept notes there); a malformed object fails the whole
// policy with "egress entry: %w".
Result<V0Policy> ParseV0Policy(std::string_view json);

// Loads the embedded profile anew. Errors: "v0compat profile: %w" when it does
// not decode, "v0compat profile: incomplete" when its name is not "v0compat",
// its overlay supernet is not a valid prefix or its default platform has no
// key path.
Result<V0Profile> V0Compat();

// The loader's checks over the bytes of a profile file (V0Compat reads the
// embedded one); for tests of a broken file.
Result<V0Profile> LoadV0Profile(std::string_view json);

// The profile platform for the operating system a device reports: trimmed
// and lower-cased, a key of platforms, else the default (logging a warning
// when the text was not empty).
std::string ResolvePlatform(const V0Profile& p, std::string_view agent_os);

}  // namespace korvel::render::profile

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::render::profile::EgressEntry);
KORVEL_JSON_EXTERN(Marshal, korvel::render::profile::V0Policy);
