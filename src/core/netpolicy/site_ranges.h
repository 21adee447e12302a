// Changes of an existing site's LAN prefixes and IPv4 NAT slice. Each runs
// the clash check of a new site against everything but the site itself,
// keeps the site's NAT resources sound (their LAN addresses inside the LANs,
// IPv6 ones clear of the NAT64 pool) and never moves a slice that IPv4 1:1
// resources take their addresses from. Both run through policyTx and hold
// the site-ranges lock (then, for a new slice, the egress lock) to commit;
// the site is read again under the lock. Functions keep no state.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/ip.h"
#include "core/netpolicy/policy.h"
#include "store/db/models_net.h"
#include "store/db/models_orgs.h"

namespace korvel::core {

struct Core;

// Replaces the site's LANs ("site.set"). Overlaps with other sites' LANs are
// allowed and send no notice.
Status SetSiteLANs(Core& c, const Context& ctx, const OrgID& org, std::string_view site_ref,
                   std::string_view actor, const std::vector<IPPrefix>& lans);

// Sets, moves or (with none) removes the site's IPv4 NAT slice and its
// prefixes row ("site.set").
Status SetSiteNATSlice(Core& c, const Context& ctx, const OrgID& org, std::string_view site_ref,
                       const std::optional<IPPrefix>& slice, std::string_view actor);

// Under the site-ranges lock (taken here, held to commit): the org's named
// ranges without this site's slice row, the other sites, the org row, and
// this site as it stands now.
struct RangesBut {
  NamedRanges named;
  std::vector<SiteRanges> others;
  store::db::Org org;
  store::db::Site site;
};
Result<RangesBut> siteRangesBut(const Context& ctx, store::Tx& tx, const store::db::Site& site);

}  // namespace korvel::core
