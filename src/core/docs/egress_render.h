// What an org's egress rows give each render: the rows that render
// (liveEgressRows, liveEgressFrom), and from them the routes of an endpoint
// or phone, the exits of a gateway's overlay configuration and the entries
// of a gateway's nftables document. Everything is computed afresh from the
// rows at each render and nothing is stored. A row that fails a check is
// logged as a warning and renders nothing; the render goes on without it.
//
// Only liveEgressRows reads the store (in the caller's transaction); the
// rest are pure functions, safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ip.h"
#include "core/netpolicy/egress_scope.h"
#include "core/netpolicy/exit_addrs.h"
#include "policy/egress/rules.h"
#include "render/dadaze/model.h"
#include "render/nft/ruleset.h"
#include "store/db/models_devices.h"
#include "store/db/models_net.h"
#include "store/db/models_orgs.h"

namespace korvel::store {
class Tx;
}

namespace korvel::core {

// One egress row that renders.
struct liveEgress {
  std::string name;
  bool active = false;             // "active"; false for "arming"
  std::vector<IPPrefix> prefixes;  // canonical public IPv4 networks, /24 to /32
  EgressScope scope;
  std::vector<std::string> anchors;  // anchor site ids, as stored
  ExitAddrs exits;                   // site id -> exit address; empty when it doesn't decode
};

// The org's rows that render, in name order, in the caller's org
// transaction. The catalog is read only when some row references it. A
// failed read of the rows or the catalog is returned.
Result<std::vector<liveEgress>> liveEgressRows(const Context& ctx, store::Tx& tx,
                                               const store::db::Org& org);

// The rows that render among rows (in their order) with the catalog; each
// row that doesn't is logged: "render: an egress row renders nothing:
// <reason>" with org, egress and err or cidr. Of two rows that overlap the
// one that comes first renders.
std::vector<liveEgress> liveEgressFrom(const std::vector<store::db::EgressRow>& rows,
                                       const policy::egress::Catalog& catalog,
                                       const store::db::Org& org);

// The routes of an endpoint or phone with an overlay IPv4 address (none for
// any other device): one per destination of each active row that covers
// it, via the gateways of the row's anchor sites that were last seen from
// the site's exit address, else via the fallback address alone.
std::vector<render::dadaze::EgressRoute> egressRoutesFor(
    const std::vector<liveEgress>& live,
    const std::map<std::string, std::vector<IPAddr>>& gateways_by_site,
    const std::map<IPAddr, std::string>& seen_from, IPAddr fallback,
    const store::db::Device& device);

// The exits of the gateway at the site: one per destination of each row
// (arming ones included) anchored there.
std::vector<render::dadaze::EgressExit> egressExitsFor(
    const std::vector<liveEgress>& live, std::string_view site,
    const std::vector<store::db::Device>& devices);

// The nftables entries of the gateway at the site, for an org with an
// overlay IPv4 prefix: one per destination of each row anchored there that
// has any source.
std::vector<render::nft::Egress> egressNft(const std::vector<liveEgress>& live,
                                           std::string_view site,
                                           const std::vector<store::db::Device>& devices,
                                           const std::vector<store::db::Reservation>& reservations,
                                           const IPPrefix& v4);

// The /32 of each active endpoint or phone with an overlay IPv4 address
// that the scope covers, in device order; with groups_count false a device
// covered through one of the scope's groups is left out (the group stands
// for it).
std::vector<IPPrefix> egressCovered(const std::vector<store::db::Device>& devices,
                                    bool groups_count, const EgressScope& scope);

// The /32 of each unclaimed reservation inside v4 that the scope covers:
// through its groups when the scope names devices or groups, else through
// its address.
std::vector<IPPrefix> reservedCovered(const std::vector<store::db::Reservation>& reservations,
                                      const IPPrefix& v4, const EgressScope& scope);

}  // namespace korvel::core
