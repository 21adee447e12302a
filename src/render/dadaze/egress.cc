// The predecessor's egress entries as gateway firewall rules and endpoint
// routes. Malformed or repeated destinations are left out quietly: the rest
// of the configuration still renders.
#include <algorithm>
#include <set>

#include "render/dadaze/v0.h"

namespace korvel::render::dadaze {

Result<IPPrefix> ParseNetworkStrict(std::string_view s) {
  if (s.find('/') == std::string_view::npos) {
    // An IPv6 address may name its interface (fe80::1%eth0): the host
    // prefix is the address alone. An empty zone or a zone on an IPv4
    // address stays a parse error.
    std::string_view addr = s;
    // For "fe80::1%eth0" the percent sign is at index 7 and a colon precedes it, so "fe80::1" is
    // parsed; "fe80::1%" is left whole and fails in the parser.
    if (size_t pct = s.find('%'); pct != std::string_view::npos && pct + 1 < s.size() &&
                                  s.substr(0, pct).find(':') != std::string_view::npos)
      addr = s.substr(0, pct);
    Result<IPAddr> a = IPAddr::Parse(addr);
    if (!a) return Fail(a.error());
    return IPPrefix(*a, a->BitLen());
  }
  Result<IPPrefix> p = IPPrefix::Parse(s);
  if (!p) return Fail(p.error());
  if (!p->IsCanonical()) return Fail("egress: " + std::string(s) + " has host bits set");
  return *p;
}

std::optional<std::string> EgressCIDROK(const V0Profile& p, std::string_view s) {
  Result<IPPrefix> n = ParseNetworkStrict(s);
  if (!n || !n->Addr().Is4() || n->Bits() < p.egress_floor) return std::nullopt;
  return n->String();
}

List EgressGatewayRules(const V0Profile& p, const V0Policy& pol, std::string_view natSlice) {
  if (natSlice.empty()) return {};
  auto site = std::find_if(pol.nat_sites.begin(), pol.nat_sites.end(),
                           [&](const profile::V0NATSite& s) { return s.slice == natSlice; });
  if (site == pol.nat_sites.end()) return {};
  List out;
  std::set<std::string, std::less<>> seen;
  for (const EgressEntry& e : pol.egress) {
    if (!Listed(p.egress_gateway_statuses, e.status) || !Listed(e.anchor_sites, site->site))
      continue;
    for (const std::string& c : e.cidrs) {
      std::optional<std::string> dst = EgressCIDROK(p, c);
      if (!dst || !seen.insert(*dst).second) continue;
      out.push_back(
          M{{"port", "any"}, {"proto", "any"}, {"group", p.groups.client}, {"local_cidr", *dst}});
    }
  }
  return out;
}

List EgressRoutesForDevice(const V0Profile& p, const V0Policy& pol, std::string_view deviceIP) {
  List out;
  std::set<std::string, std::less<>> seen;
  for (const EgressEntry& e : pol.egress) {
    if (!Listed(p.egress_endpoint_statuses, e.status)) continue;
    // An empty scope admits every device; a scoped entry needs a known device address that it
    // lists.
    if (!e.device_scope.empty() && (deviceIP.empty() || !Listed(e.device_scope, deviceIP)))
      continue;
    List via;
    for (const std::string& g : e.via)
      if (!g.empty()) via.push_back(M{{"gateway", g}, {"weight", p.via_weight}});
    // Skipped before its destinations enter the seen set, so a later entry with usable gateways
    // can still claim them.
    if (via.empty()) continue;
    for (const std::string& c : e.cidrs) {
      std::optional<std::string> dst = EgressCIDROK(p, c);
      // The first entry to name a destination decides its gateways; later ones are not merged in.
      if (!dst || !seen.insert(*dst).second) continue;
      out.push_back(M{{"route", *dst}, {"metric", p.egress_metric}, {"via", via}});
    }
  }
  return out;
}

// Tests status and scope alone, without looking at destinations or gateways.
bool EgressScopedFor(const V0Profile& p, const V0Policy& pol, std::string_view deviceIP) {
  if (deviceIP.empty()) return false;
  return std::any_of(pol.egress.begin(), pol.egress.end(), [&](const EgressEntry& e) {
    return Listed(p.egress_endpoint_statuses, e.status) && Listed(e.device_scope, deviceIP);
  });
}

}  // namespace korvel::render::dadaze
