/*
 * Reduces the egress rows to one list of liveEgress, from which the device routes, the gateway
 * exits and the nftables entries are all derived, so they agree on which rows exist. The checks
 * run in row order, and an accepted row's prefixes count against the rows after it. Routes use
 * active rows only, while both gateway functions also take arming ones, so a gateway can be
 * prepared before devices are sent to it. Both get their device sources from egressCovered, but
 * only the exits leave group members to their group.
 */
#include "core/docs/egress_render.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/egress_status.h"
#include "base/encoding.h"
#include "base/log.h"
#include "core/netpolicy/egress_catalog.h"
#include "store/db/core.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

namespace egress_render {

// One warning about a row left out; extra is the err or cidr attribute.
void skipped(const db::Org& org, const db::EgressRow& row, std::string_view reason,
             std::optional<std::pair<std::string, std::string>> extra = std::nullopt) {
  std::vector<std::pair<std::string, std::string>> attrs{{"org", org.id}, {"egress", row.name}};
  if (extra) attrs.push_back(std::move(*extra));
  LogRecord("WARN", "render: an egress row renders nothing: " + std::string(reason), attrs);
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool anyShared(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (const std::string& s : a)
    if (contains(b, s)) return true;
  return false;
}

// Shared by egressRoutesFor and egressCovered, so a kind that gets no routes isn't listed as a
// source either.
bool routedKind(const db::Device& d) {
  return d.kind == DeviceKind::kEndpoint || d.kind == DeviceKind::kMobile;
}

IPPrefix host32(IPAddr a) { return IPPrefix(a, 32); }

// The destinations of the row, or nullopt when the row is left out (logged).
std::optional<std::vector<IPPrefix>> destinations(const db::EgressRow& row,
                                                  const policy::egress::Catalog& catalog,
                                                  const db::Org& org) {
  std::vector<IPPrefix> out;
  if (row.catalog_ref) {
    // The empty last argument keeps the row's own cidrs out of the call, so a catalog reference
    // wins when the row has both.
    auto texts = policy::egress::ResolveRowCIDRs(catalog, row.name, *row.catalog_ref, {});
    if (!texts) {
      skipped(org, row, "its catalog entry doesn't resolve",
              std::pair<std::string, std::string>{"err", texts.error().text()});
      return std::nullopt;
    }
    for (const std::string& t : *texts) {
      auto p = IPPrefix::Parse(t);
      if (!p) {
        // One bad prefix drops the whole row, even after good ones, so a row is not rendered with
        // part of its destinations.
        skipped(org, row, "a catalog prefix doesn't parse",
                std::pair<std::string, std::string>{"cidr", t});
        return std::nullopt;
      }
      out.push_back(*p);
    }
  } else if (row.cidrs) {
    // A row with neither a reference nor cidrs returns an empty list, not nullopt; liveEgressFrom
    // then logs it as holding no prefix.
    out = *row.cidrs;
  }
  return out;
}

}  // namespace egress_render

std::vector<liveEgress> liveEgressFrom(const std::vector<db::EgressRow>& rows,
                                       const policy::egress::Catalog& catalog, const db::Org& org) {
  using namespace egress_render;
  std::vector<IPPrefix> own{org.v6_prefix};
  if (org.v4_prefix) own.push_back(*org.v4_prefix);
  // Prefixes of the rows accepted so far. A rejected row adds nothing, so it can't block a later
  // row with the same prefix.
  std::vector<IPPrefix> taken;
  std::vector<liveEgress> out;
  for (const db::EgressRow& row : rows) {
    if (!EgressLive(row.status)) continue;
    auto scope = ParseEgressScope(row.device_scope.text);
    if (!scope) {
      skipped(org, row, "its scope doesn't read",
              std::pair<std::string, std::string>{"err", scope.error().text()});
      continue;
    }
    if (scope->ips.empty() && scope->groups.empty() && scope->devices.empty() && !scope->org_wide) {
      skipped(org, row,
              "its scope names nobody (an imported empty list becomes --org_wide at the flip)");
      continue;
    }
    // Exit addresses that don't decode don't reject the row: it renders with an empty map, and its
    // routes use the fallback.
    ExitAddrs exits = parseExitAddrs(AsText(row.exit_addrs));
    auto dests = destinations(row, catalog, org);
    if (!dests) continue;
    if (dests->empty()) {
      skipped(org, row, "it holds no prefix");
      continue;
    }
    std::string_view fault;
    std::string fault_cidr;
    for (const IPPrefix& p : *dests) {
      auto overlaps = [&](const std::vector<IPPrefix>& list) {
        return std::any_of(list.begin(), list.end(),
                           [&](const IPPrefix& q) { return q.Overlaps(p); });
      };
      if (!p.Addr().Is4() || !p.IsCanonical() || p.Bits() < 24 || !PublicV4(p))
        fault = "a prefix isn't a canonical public IPv4 network at the floor";
      else if (overlaps(own))
        fault = "a prefix overlaps the org's own networks";
      else if (overlaps(taken))
        fault = "a prefix overlaps another live row's";
      if (!fault.empty()) {
        fault_cidr = p.String();
        break;
      }
    }
    if (!fault.empty()) {
      skipped(org, row, fault, std::pair<std::string, std::string>{"cidr", fault_cidr});
      continue;
    }
    // Must come before the push below, which moves the prefixes out of dests.
    taken.insert(taken.end(), dests->begin(), dests->end());
    out.push_back({.name = row.name,
                   .active = row.status == EgressStatus::kActive,
                   .prefixes = std::move(*dests),
                   .scope = std::move(*scope),
                   .anchors = row.anchor_sites,
                   .exits = std::move(exits)});
  }
  return out;
}

Result<std::vector<liveEgress>> liveEgressRows(const Context& ctx, store::Tx& tx,
                                               const db::Org& org) {
  std::vector<db::EgressRow> rows = KORVEL_TRY(db::ListEgressRows(ctx, tx, org.id));
  policy::egress::Catalog catalog;
  // Without a reference the catalog stays empty, which does no harm because destinations looks at
  // it only for rows with one. A row that isn't live still causes the read.
  if (std::any_of(rows.begin(), rows.end(),
                  [](const db::EgressRow& r) { return r.catalog_ref.has_value(); }))
    catalog = KORVEL_TRY(egressCatalog(ctx, tx));
  return liveEgressFrom(rows, catalog, org);
}

std::vector<render::dadaze::EgressRoute> egressRoutesFor(
    const std::vector<liveEgress>& live,
    const std::map<std::string, std::vector<IPAddr>>& gateways_by_site,
    const std::map<IPAddr, std::string>& seen_from, IPAddr fallback, const db::Device& device) {
  std::vector<render::dadaze::EgressRoute> out;
  if (!egress_render::routedKind(device) || !device.v4_addr) return out;
  for (const liveEgress& row : live) {
    if (!row.active || !EgressScopeCovers(row.scope, device)) continue;
    std::vector<IPAddr> via;
    // Anchor order, then gateway order within a site, sets the order of the via list. A site
    // without an exit address or without gateways is passed over.
    for (const std::string& site : row.anchors) {
      auto exit = row.exits.find(site);
      auto gws = gateways_by_site.find(site);
      if (exit == row.exits.end() || gws == gateways_by_site.end()) continue;
      for (const IPAddr& gw : gws->second) {
        auto seen = seen_from.find(gw);
        const std::string none;
        if ((seen == seen_from.end() ? none : seen->second) == exit->second) via.push_back(gw);
      }
    }
    // The fallback stands in only when no gateway matched, so a route always has at least one via.
    if (via.empty()) via.push_back(fallback);
    for (const IPPrefix& p : row.prefixes) out.push_back({.Prefix = p, .Via = via});
  }
  return out;
}

std::vector<IPPrefix> egressCovered(const std::vector<db::Device>& devices, bool groups_count,
                                    const EgressScope& scope) {
  using namespace egress_render;
  std::vector<IPPrefix> out;
  for (const db::Device& d : devices) {
    if (d.status != DeviceStatus::kActive || !routedKind(d) || !d.v4_addr) continue;
    if (!EgressScopeCovers(scope, d)) continue;
    // A device in one of the scope's groups is skipped here even when the scope also names it by
    // id or address.
    if (!groups_count && anyShared(scope.groups, d.groups)) continue;
    out.push_back(host32(*d.v4_addr));
  }
  return out;
}

std::vector<IPPrefix> reservedCovered(const std::vector<db::Reservation>& reservations,
                                      const IPPrefix& v4, const EgressScope& scope) {
  using namespace egress_render;
  std::vector<IPPrefix> out;
  // Once the scope names devices or groups, its addresses no longer count for reservations. With
  // devices alone the group list is empty, so no reservation matches.
  const bool by_groups = !scope.devices.empty() || !scope.groups.empty();
  for (const db::Reservation& r : reservations) {
    if (r.claimed_by) continue;
    const IPAddr a = r.v4_addr.Unmap();
    if (!v4.Contains(a)) continue;
    if (by_groups ? anyShared(scope.groups, r.groups) : contains(scope.ips, a.String()))
      out.push_back(host32(a));
  }
  return out;
}

std::vector<render::dadaze::EgressExit> egressExitsFor(const std::vector<liveEgress>& live,
                                                       std::string_view site,
                                                       const std::vector<db::Device>& devices) {
  std::vector<render::dadaze::EgressExit> out;
  for (const liveEgress& row : live) {
    if (!egress_render::contains(row.anchors, site)) continue;
    std::vector<IPPrefix> sources;
    // Worked out once per row and copied to each of its prefixes. An org-wide row needs no
    // sources, as its flag covers everyone.
    if (!row.scope.org_wide) sources = egressCovered(devices, false, row.scope);
    for (const IPPrefix& p : row.prefixes) {
      if (row.scope.org_wide)
        out.push_back({.Prefix = p, .OrgWide = true});
      else
        out.push_back(
            {.Prefix = p, .OrgWide = false, .Groups = row.scope.groups, .Sources = sources});
    }
  }
  return out;
}

std::vector<render::nft::Egress> egressNft(const std::vector<liveEgress>& live,
                                           std::string_view site,
                                           const std::vector<db::Device>& devices,
                                           const std::vector<db::Reservation>& reservations,
                                           const IPPrefix& v4) {
  std::vector<render::nft::Egress> out;
  for (const liveEgress& row : live) {
    if (!egress_render::contains(row.anchors, site)) continue;
    std::vector<IPPrefix> sources;
    if (row.scope.org_wide) {
      sources.push_back(v4.Masked());
    } else {
      // Group members are listed here because these entries hold addresses only, with no group to
      // stand for them. An address that is both a device's and a reservation's is added once.
      sources = egressCovered(devices, true, row.scope);
      for (const IPPrefix& r : reservedCovered(reservations, v4, row.scope))
        if (std::find(sources.begin(), sources.end(), r) == sources.end()) sources.push_back(r);
    }
    // A row that covers nobody gets no ruleset entry, though egressExitsFor still gives it an
    // exit.
    if (sources.empty()) continue;
    for (const IPPrefix& p : row.prefixes) out.push_back({.Prefix = p, .Sources = sources});
  }
  return out;
}

}  // namespace korvel::core
