// The policy write frame and sites. Every admin write to an org's network
// policy runs through policyTx: one org transaction in which the
// predecessor guard is asked first, the caller's write follows, the org's
// generation is bumped so machines re-render, and the audit line is queued.
// A site is a LAN behind the overlay; its ranges must stay clear of the
// org's own address plan and of the other sites (SiteRangeClash decides
// what is refused and what only warrants a notice).
//
// Lock order: the site-ranges lock, then the egress lock, then at commit
// the org's audit lock. Functions keep no state; a Tx is its runner's
// thread's.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/ip.h"
#include "base/json.h"
#include "store/db/models_net.h"

namespace korvel::store {
class Tx;
}
namespace korvel::store::db {
struct Org;
}

namespace korvel::core {

struct Core;

// The caller's write inside the frame.
using PolicyWrite = std::function<Status(store::Tx&)>;

// Runs write in one org transaction (joining the context's shared one):
// V0Guard with the verb, the write, Bump, and the audit line with the
// detail (JSON text; empty stores {}). The first error is returned and
// nothing of the transaction survives. Values the write leaves behind mean
// something only when this returns ok.
Status policyTxJSON(Core& c, const Context& ctx, const OrgID& org, std::string_view actor,
                    std::string_view verb, std::string_view subject, std::string detail_json,
                    const PolicyWrite& write);

// The frame with a detail that marshals to JSON.
template <class T>
Status policyTx(Core& c, const Context& ctx, const OrgID& org, std::string_view actor,
                std::string_view verb, std::string_view subject, const T& detail,
                const PolicyWrite& write) {
  return policyTxJSON(c, ctx, org, actor, verb, subject, json::Marshal(detail), write);
}
// The frame with no detail ({}).
inline Status policyTx(Core& c, const Context& ctx, const OrgID& org, std::string_view actor,
                       std::string_view verb, std::string_view subject, const PolicyWrite& write) {
  return policyTxJSON(c, ctx, org, actor, verb, subject, "", write);
}

// Transaction-scoped advisory locks of the transaction's org, held to commit
// or rollback: "korvel.site-ranges:<org>" (every write of a site's LANs or
// NAT slice) and "korvel.egress:<org>" (egress rows, catalog entries and the
// NAT slice check).
Status lockSiteRanges(const Context& ctx, store::Tx& tx);
Status lockEgress(const Context& ctx, store::Tx& tx);

// The request of AddSite, also its audit detail.
struct AddSiteReq {
  OrgID org;
  std::string name;  // before slugging
  std::vector<IPPrefix> lan_cidrs;
  std::optional<IPPrefix> nat_slice;
  std::optional<std::string> lan_iface;
  std::string Actor;  // not serialised

  static constexpr std::array<std::string_view, 2> kJsonOmitEmpty{"nat_slice", "lan_iface"};
};
BOOST_DESCRIBE_STRUCT(AddSiteReq, (), (org, name, lan_cidrs, nat_slice, lan_iface))

// One site as the clash check sees it.
struct SiteRanges {
  std::string Name;  // the slug
  std::vector<IPPrefix> LANs;
  std::optional<IPPrefix> Slice;
};

// Display name -> prefix: the org's own allocations.
using NamedRanges = std::map<std::string, IPPrefix>;

// Adds a site: slug, LAN interface check, ranges check, the row and its NAT
// slice's prefixes row, in policyTx ("site.add"). After the commit one
// "site-lan-overlap" notice when its LANs overlap other sites' LANs (none on
// a dry run). The new site's id.
Result<std::string> AddSite(Core& c, const Context& ctx, const OrgID& org, std::string_view name,
                            const std::vector<IPPrefix>& lans,
                            const std::optional<IPPrefix>& nat_slice,
                            const std::optional<std::string>& lan_iface, std::string_view actor);

// Inside the caller's org transaction, for a site that does not exist yet:
// takes the site-ranges lock, checks the slice (sliceUsable) and the ranges
// against the org's allocations and sites. The warnings (other sites' LANs
// the LANs overlap) or the refusal.
Result<std::vector<std::string>> CheckSiteRanges(const Context& ctx, store::Tx& tx,
                                                 const std::vector<IPPrefix>& lans,
                                                 const std::optional<IPPrefix>& nat_slice);

// The clash check itself, no database: the first clash in check order is
// the error (its text, unwrapped); else the warnings. site.Name is not read.
Result<std::vector<std::string>> SiteRangeClash(const NamedRanges& named,
                                                const std::vector<SiteRanges>& others,
                                                const SiteRanges& site);

// Whether an IPv4 NAT slice may be used in the org: IPv4, the org has an
// IPv4 range, clear of every site's egress prefixes (under the egress lock)
// and covered by the active CA's unsafe networks when it lists any.
Status sliceUsable(const Context& ctx, store::Tx& tx, const IPPrefix& slice,
                   const store::db::Org& org);

// Writes the slice's prefixes row ("site:<id>"); an overlap with another
// allocation of the org becomes a refusal.
Status insertSlicePrefix(const Context& ctx, store::Tx& tx, const OrgID& org,
                         std::string_view site_id, const IPPrefix& slice);

// The site whose id or slug is ref (an id wins); every failure is "not
// found: site <ref>", matching kErrNotFound.
Result<store::db::Site> siteByRef(const Context& ctx, store::Tx& tx, std::string_view ref);

// Sets a site's LAN interface in policyTx ("site.set", subject ref as
// typed).
Status SetSiteLANIface(Core& c, const Context& ctx, const OrgID& org, std::string_view ref,
                       std::string_view iface, std::string_view actor);

}  // namespace korvel::core
