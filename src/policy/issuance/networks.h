// A certificate's contents besides the device's own networks: a gateway's
// unsafe networks, a site's egress prefixes, an edge node's enrolment group
// and the probe address. Pure functions (refusals are issuance Refusals):
// safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/egress_status.h"
#include "base/error.h"
#include "base/ip.h"
#include "policy/issuance/records.h"

namespace korvel::policy::issuance {

// One egress row of the org.
struct EgressRow {
  std::string Name;
  EgressStatus Status{};
  std::vector<std::string> AnchorSites;   // ids of the sites it is anchored at
  std::optional<std::string> CatalogRef;  // a catalog entry used instead of CIDRs
  std::vector<IPPrefix> CIDRs;
};

// One egress catalog entry: the org's own, or one the whole instance shares.
struct EgressCatalogEntry {
  bool Own = false;
  std::string Name;
  std::vector<IPPrefix> CIDRs;
};

// The certificate's unsafe networks: NATNetworks followed by EgressNetworks.
// Empty for every device but a gateway.
Result<std::vector<IPPrefix>> UnsafeNetworks(const Org& org, const Device& device);

// A gateway's NAT slice and NAT64 prefix (zero, one or two), checked.
Result<std::vector<IPPrefix>> NATNetworks(const Org& org, const Device& device);

// A gateway's egress prefixes, checked against the org, the NAT networks
// just computed, each other, the CA and the cap of 32; exact repeats collapse.
Result<std::vector<IPPrefix>> EgressNetworks(const std::vector<IPPrefix>& nat, const Org& org,
                                             const Device& device);

// The egress prefixes of a site: those of the arming and active rows anchored
// there (a catalog reference takes the entry's prefixes, the org's own entry
// winning over a shared one), without repeats, sorted by address (IPv4
// first) and then by length. Refuses "egress_catalog_missing" for a
// reference to an entry with no prefixes.
Result<std::vector<IPPrefix>> SiteEgressPrefixes(const std::vector<EgressRow>& rows,
                                                 const std::vector<EgressCatalogEntry>& catalog,
                                                 std::string_view site_id);

// The one group of a device enrolling with an infra or placement code, or
// none.
std::vector<std::string> EnrolGroups(JoinCodeKind code_kind, DeviceKind device_kind);

// The prefix's highest address but one: the bits past its length set, the
// last byte 0xFE (2001:db8:0:1::/64 gives 2001:db8:0:1:ffff:ffff:ffff:fffe).
IPAddr ProbeAddr(IPPrefix prefix);

}  // namespace korvel::policy::issuance
