// The egress catalog and the checks every egress write runs. The catalog an
// org sees is the shipped vendor entries with the org's own entries over
// them. checkEgressCIDRs is the one prefix check of every write that puts
// prefixes into a row or the catalog: the egress rules, the org's
// infrastructure addresses, the other live rows, the org's own networks and
// the cap of 32 live prefixes (they all end up in the anchor gateways'
// certificates, which carry no overlapping prefixes). buildEgressScope turns
// a verb's tags, devices or org-wide flag into the stored scope.
//
// The prefix check is sound only under the org's egress lock, which the
// caller holds. Functions keep no state; a Tx is its runner's thread's.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "core/netpolicy/egress_scope.h"
#include "policy/egress/rules.h"
#include "protocol/records.h"
#include "store/db/models_net.h"

namespace korvel::store {
class Tx;
}
namespace korvel::store::db {
struct Org;
}

namespace korvel::core {

struct Core;

// The live egress prefixes an org may hold over its rows that are not
// retired.
inline constexpr int kEgressPrefixCap = 32;

// An edge host that runs hosted instances (the edge placement's record), as
// its last report left it; the edge host listing writes it with these keys.
struct EdgeHost {
  std::string Device;
  std::string Org;
  std::string Kid;
  std::string Role;
  std::optional<std::string> PublicV4;  // address text
  std::optional<std::string> PublicV6;
  int64_t PortLo = 0;
  int64_t PortHi = 0;
  int64_t Capacity = 0;
  int64_t MemPct = 0;
  std::vector<protocol::EdgeInstanceInfo> Instances;  // empty when the stored list doesn't decode
  Time LastReport{};

  // "v4:port", then "[v6]:port", each only when known.
  std::vector<std::string> Underlay(int64_t port) const;
  // The reported instance of the placement, or null.
  const protocol::EdgeInstanceInfo* InstanceOf(std::string_view placement) const;

  static constexpr std::array<std::string_view, 2> kJsonOmitEmpty{"PublicV4", "PublicV6"};
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kJsonKeys{{
      {"Device", "device"},
      {"Org", "org"},
      {"Kid", "kid"},
      {"Role", "role"},
      {"PublicV4", "public_v4"},
      {"PublicV6", "public_v6"},
      {"PortLo", "port_lo"},
      {"PortHi", "port_hi"},
      {"Capacity", "cap"},
      {"MemPct", "mem_pct"},
      {"Instances", "instances"},
      {"LastReport", "last_report"},
  }};
};
BOOST_DESCRIBE_STRUCT(EdgeHost, (),
                      (Device, Org, Kid, Role, PublicV4, PublicV6, PortLo, PortHi, Capacity, MemPct,
                       Instances, LastReport))

// One hosted edge instance of an org (Core::placedInstances).
struct PlacedInstance {
  std::string PlacementID;
  std::string Kind;
  int64_t Port = 0;
  EdgeHost Host;
  std::optional<Time> LiveSince;
  std::optional<Time> ProbeOKSince;
};

// One site relay of an org that has a device (Core::siteRelays).
struct SiteRelay {
  std::string ID;
  std::string DeviceID;
  std::string PublicAddr;  // as stored
  std::optional<Time> ProbeOKSince;
  int64_t ProbePasses = 0;
  int64_t ProbeFails = 0;
};

// The catalog the transaction's org sees: shipped entries, then its own
// over them, each {kind "vendor", vendor = notes, cidrs as text}.
Result<policy::egress::Catalog> egressCatalog(const Context& ctx, store::Tx& tx);

// The underlay addresses of the org's hosted edge instances and the public
// addresses of its site relays; the order carries no meaning. Through the
// placedInstances and siteRelays slots of Core.
Result<std::vector<std::string>> egressInfraAddrs(Core& c, const Context& ctx, store::Tx& tx);

// Refuses prefixes that may not go into the row named name (empty: a
// catalog entry): the egress rules against the infrastructure addresses and
// the other live rows' prefixes, overlaps within the list and with the
// org's named ranges, and the cap. rows are the org's rows read under the
// egress lock; the row named name is left out.
Status checkEgressCIDRs(Core& c, const Context& ctx, store::Tx& tx,
                        const std::vector<std::string>& cidrs,
                        const std::vector<store::db::EgressRow>& rows, const store::db::Org& org,
                        std::string_view name);

// The stored scope of the requested tags, devices or org-wide flag, each
// tag and device once, in the order given.
Result<EgressScope> buildEgressScope(const Context& ctx, store::Tx& tx,
                                     const std::vector<std::string>& tags,
                                     const std::vector<std::string>& devices, bool org_wide);

// Adds the org's own catalog entry (policyTx "egress.catalog-add", subject
// the name): a conflict when the org already has one of that name.
Status AddEgressCatalog(Core& c, const Context& ctx, std::string_view org, std::string_view name,
                        std::string_view vendor, const std::vector<std::string>& cidrs,
                        std::string_view actor);

}  // namespace korvel::core
