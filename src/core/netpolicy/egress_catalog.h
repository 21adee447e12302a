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
#include "base/ids.h"
#include "base/timefmt.h"
#include "core/netpolicy/egress_scope.h"
#include "core/ports/edge_plane.h"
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

// The catalog the transaction's org sees: shipped entries, then its own
// over them, each {kind "vendor", vendor = notes, cidrs as text}.
Result<policy::egress::Catalog> egressCatalog(const Context& ctx, store::Tx& tx);

// The underlay addresses of the org's hosted edge instances and the public
// addresses of its site relays; the order carries no meaning. Through the
// edge plane port of Core.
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

// True when the transaction's org was imported from the predecessor system
// and is not detached: the gate and the findings stand aside there, and a
// scope may name no groups.
Result<bool> isV0Imported(const Context& ctx, store::Tx& tx);

// Adds the org's own catalog entry (policyTx "egress.catalog-add", subject
// the name): a conflict when the org already has one of that name.
Status AddEgressCatalog(Core& c, const Context& ctx, const OrgID& org, std::string_view name,
                        std::string_view vendor, const std::vector<std::string>& cidrs,
                        std::string_view actor);

}  // namespace korvel::core
