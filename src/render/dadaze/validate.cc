// The last check of every native configuration: it reads the finished map
// back and refuses it when a safety setting is missing or loosened, when it
// trusts a CA it should not, or when routes and peer networks could carry
// traffic where they must not. All checks run; every problem is reported.
#include <fmt/format.h>

#include <algorithm>

#include "render/dadaze/korvel.h"

namespace korvel::render::dadaze {

namespace {

// "%v" of a value as the configuration holds it.
std::string Text(const Value& v) {
  if (const auto* s = v.as<std::string>()) return *s;
  if (const auto* q = v.as<Quoted>()) return q->s;
  if (const auto* i = v.as<int64_t>()) return fmt::format("{}", *i);
  if (const auto* b = v.as<bool>()) return *b ? "true" : "false";
  if (const auto* d = v.as<double>()) return fmt::format("{}", *d);
  if (v.as<List>()) return "[list]";
  if (v.as<M>()) return "map[...]";
  return "<nil>";
}

std::string Str(const Value& v) {
  if (const auto* s = v.as<std::string>()) return *s;
  return {};
}

const List kNoList;
const M kNoMap;

// The list or map at key k of m, or an empty one.
const List& ListAt(const M& m, std::string_view k) {
  const Value* v = Find(m, k);
  const List* l = v ? v->as<List>() : nullptr;
  return l ? *l : kNoList;
}
const M& MapAt(const M& m, std::string_view k) {
  const Value* v = Find(m, k);
  const M* s = v ? v->as<M>() : nullptr;
  return s ? *s : kNoMap;
}

bool True(const Value* v) { return v && v->as<bool>() && *v->as<bool>(); }

// The value at "top.key" when top holds a map; nullptr otherwise.
const Value* At(const M& config, std::string_view path) {
  const size_t dot = path.find('.');
  return Find(MapAt(config, path.substr(0, dot)), path.substr(dot + 1));
}

std::optional<IPPrefix> ParsePrefix(const Value& v) {
  const std::string* s = v.as<std::string>();
  if (!s) return std::nullopt;
  Result<IPPrefix> p = IPPrefix::Parse(*s);
  if (!p) return std::nullopt;
  return *p;
}

bool Overlap(const IPPrefix& a, const IPPrefix& b) {
  return a.Addr().Is4() == b.Addr().Is4() && (a.Contains(b.Addr()) || b.Contains(a.Addr()));
}

}  // namespace

namespace validate_detail {

using Lines = std::vector<std::string>;

bool in(const std::vector<std::string>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// 1 to 3: the safety keys are there, and the two that must be true are.
void checkSafety(const M& config, Lines& out) {
  static constexpr std::string_view kSafety[] = {"pki.disconnect_invalid",
                                                 "pki.unsafe_networks_trusted_cas",
                                                 "relay.am_relay", "firewall.peer_requires_ca"};
  for (std::string_view path : kSafety)
    if (!At(config, path)) out.push_back(fmt::format("safety key {} is missing", path));

  // 2, 3.
  if (!True(At(config, "pki.disconnect_invalid")))
    out.push_back("pki.disconnect_invalid must be true");
  if (!True(At(config, "firewall.peer_requires_ca")))
    out.push_back("firewall.peer_requires_ca must be true");
}

// 4: the CAs trusted for unsafe networks are exactly the own ones. The
// bundle the config may name: the own CAs, then the partners'.
std::vector<std::string> checkTrustedCAs(const M& config, const Org& org,
                                         const std::vector<Partner>& partners, Lines& out) {
  std::vector<std::string> own;
  for (const OrgCA& ca : org.CAs) own.push_back(ca.SHA);
  std::vector<std::string> bundle = own;
  for (const Partner& p : partners) bundle.push_back(p.CASHA);
  const List& trusted = ListAt(MapAt(config, "pki"), "unsafe_networks_trusted_cas");
  for (const Value& v : trusted)
    if (!in(own, Text(v)))
      out.push_back(
          fmt::format("pki.unsafe_networks_trusted_cas names {}, which is not an own CA", Text(v)));
  if (trusted.size() != org.CAs.size())
    out.push_back("pki.unsafe_networks_trusted_cas must list exactly the own CAs");
  return bundle;
}

// 5: lighthouses answer ICMP from every CA they trust. The bundle is a
// set; its order here is own CAs, then partners, each once.
void checkLighthouseICMP(const Device& d, const List& inbound,
                         const std::vector<std::string>& bundle, Lines& out) {
  if (d.Kind != DeviceKind::kLighthouse && d.Kind != DeviceKind::kFedLighthouse) return;
  std::vector<std::string> seen;
  for (const std::string& sha : bundle) {
    if (in(seen, sha)) continue;
    seen.push_back(sha);
    if (std::none_of(inbound.begin(), inbound.end(),
                     [&](const Value& e) { return IsLighthouseICMP(e, sha); }))
      out.push_back(fmt::format("a lighthouse must admit ICMP from CA {} (decision 233)", sha));
  }
}

// 6: every inbound entry names a CA of the bundle.
void checkInboundCAs(const List& inbound, const std::vector<std::string>& bundle, Lines& out) {
  for (size_t i = 0; i < inbound.size(); ++i) {
    const M* e = inbound[i].as<M>();
    const Value* ca = e ? Find(*e, "ca_sha") : nullptr;
    const std::string* sha = ca ? ca->as<std::string>() : nullptr;
    if (!sha || sha->empty())
      out.push_back(fmt::format("firewall.inbound[{}] names no ca_sha", i));
    else if (!in(bundle, *sha))
      out.push_back(
          fmt::format("firewall.inbound[{}] names ca_sha {}, which is not in the bundle", i, *sha));
  }
}

// 7: a relay carries only its own org's CAs.
void checkRelayCAs(const M& config, const Org& org, const Device& d, Lines& out) {
  if (d.Kind != DeviceKind::kRelay) return;
  const Value* v = Find(MapAt(config, "pki"), "ca");
  const std::string ca = v ? Str(*v) : "";
  size_t n = 0;
  for (size_t pos = ca.find("-----BEGIN "); pos != std::string::npos;
       pos = ca.find("-----BEGIN ", pos + 1))
    ++n;
  if (n != org.CAs.size())
    out.push_back(fmt::format(
        "pki.ca of a relay holds {} CAs, want only the {} own CAs (no cross-org relays, "
        "decision 283)",
        n, org.CAs.size()));
}

// 8: peer networks, for a device that takes them: canonical, never a
// default route, apart from each other and from the org's own networks.
std::vector<IPPrefix> checkPeerNetworks(const M& tun, const Org& org, const Device& d, Lines& out) {
  std::vector<IPPrefix> peers;
  if (const Value* pn = Find(tun, "peer_networks");
      const List* list = pn ? pn->as<List>() : nullptr) {
    if (std::find(d.Caps.begin(), d.Caps.end(), kCapPeerNetworks) == d.Caps.end())
      out.push_back(
          fmt::format("tun.peer_networks rendered for a device without {}", kCapPeerNetworks));
    for (const Value& v : *list) {
      std::optional<IPPrefix> p = ParsePrefix(v);
      if (!p) {
        out.push_back(fmt::format("tun.peer_networks: {} is not a prefix", Text(v)));
        continue;
      }
      if (!p->IsCanonical())
        out.push_back(fmt::format("tun.peer_networks: {} is not canonical", Text(v)));
      else if (p->Bits() == 0)
        out.push_back(fmt::format("tun.peer_networks: {} is a default route", Text(v)));
      for (const IPPrefix& q : peers)
        if (Overlap(*p, q))
          out.push_back(fmt::format("tun.peer_networks: {} overlaps {}", p->String(), q.String()));
      for (const IPPrefix& n : org.Networks)
        if (Overlap(*p, n))
          out.push_back(fmt::format("tun.peer_networks: {} overlaps the org's own network {}",
                                    p->String(), n.String()));
      peers.push_back(*p);
    }
  }
  return peers;
}

// 9, an egress route: a public IPv4 /24 to /32, apart from the org's
// networks, the routes before it and the NAT ranges.
void checkEgressRoute(const IPPrefix& p, const Org& org, const std::vector<IPPrefix>& routes,
                      const std::vector<IPPrefix>& nat, Lines& out) {
  const std::string ps = p.String();
  if (p.Addr().Is4()) {
    if (p.IsCanonical() && p.Bits() >= 24) {
      if (!PublicV4(p))
        out.push_back(
            fmt::format("tun.unsafe_routes: the egress route {} isn't a public address", ps));
    } else {
      out.push_back(fmt::format(
          "tun.unsafe_routes: the egress route {} isn't a canonical /{} to /32", ps, 24));
    }
  } else {
    out.push_back(fmt::format("tun.unsafe_routes: the egress route {} isn't IPv4", ps));
  }
  for (const IPPrefix& n : org.Networks)
    if (Overlap(p, n))
      out.push_back(
          fmt::format("tun.unsafe_routes: the egress route {} overlaps the org's own "
                      "network {}",
                      ps, n.String()));
  for (const IPPrefix& q : routes)
    if (Overlap(p, q))
      out.push_back(fmt::format("tun.unsafe_routes: the egress route {} overlaps the route {}", ps,
                                q.String()));
  for (const IPPrefix& q : nat)
    if (Overlap(p, q))
      out.push_back(fmt::format("tun.unsafe_routes: the egress route {} overlaps the NAT range {}",
                                ps, q.String()));
}

// 9, a NAT range that isn't IPv4: apart from the org's networks and the
// routes before it.
void checkNATRoute(const IPPrefix& p, const Org& org, const std::vector<IPPrefix>& routes,
                   Lines& out) {
  if (p.Addr().Is4()) return;
  const std::string ps = p.String();
  for (const IPPrefix& n : org.Networks)
    if (Overlap(p, n))
      out.push_back(fmt::format(
          "tun.unsafe_routes: the NAT range {} overlaps the org's own network {}", ps, n.String()));
  for (const IPPrefix& q : routes)
    if (Overlap(p, q))
      out.push_back(
          fmt::format("tun.unsafe_routes: the NAT range {} overlaps the route {}", ps, q.String()));
}

// 9: routes. NAT ranges are a set; they are checked in the org's order.
void checkRoutes(const M& tun, const Org& org, const Device& d, const std::vector<IPPrefix>& peers,
                 Lines& out) {
  std::vector<IPPrefix> nat;
  for (const NATRoute& r : org.NATRoutes)
    if (std::find(nat.begin(), nat.end(), r.Slice) == nat.end()) nat.push_back(r.Slice);
  const Value* ur = Find(tun, "unsafe_routes");
  const List* list = ur ? ur->as<List>() : nullptr;
  if (!list) return;
  std::vector<IPPrefix> routes;
  for (const Value& v : *list) {
    const M* m = v.as<M>();
    const Value* found = m ? Find(*m, "route") : nullptr;
    const Value route = found ? *found : Value();
    std::optional<IPPrefix> p = ParsePrefix(route);
    if (!p) {
      out.push_back(fmt::format("tun.unsafe_routes: {} is not a prefix", Text(route)));
      continue;
    }
    const std::string ps = p->String();
    if (p->Bits() == 0 && d.Kind == DeviceKind::kMobile)
      out.push_back("tun.unsafe_routes: a mobile device never gets a default route");
    for (const IPPrefix& q : peers)
      if (Overlap(*p, q))
        out.push_back(
            fmt::format("tun.unsafe_routes: {} is inside tun.peer_networks {}", ps, q.String()));
    if (std::find(nat.begin(), nat.end(), *p) == nat.end())
      checkEgressRoute(*p, org, routes, nat, out);
    else
      checkNATRoute(*p, org, routes, out);
    routes.push_back(*p);
  }
}

}  // namespace validate_detail

Status ValidateKorvel(const KorvelProfile&, const M& config, const Org& org, const Device& d,
                      const std::vector<Partner>& partners) {
  using namespace validate_detail;
  Lines lines;
  checkSafety(config, lines);
  const std::vector<std::string> bundle = checkTrustedCAs(config, org, partners, lines);
  const List& inbound = ListAt(MapAt(config, "firewall"), "inbound");
  checkLighthouseICMP(d, inbound, bundle, lines);
  checkInboundCAs(inbound, bundle, lines);
  checkRelayCAs(config, org, d, lines);
  const M& tun = MapAt(config, "tun");
  const std::vector<IPPrefix> peers = checkPeerNetworks(tun, org, d, lines);
  checkRoutes(tun, org, d, peers, lines);
  // 10: a mobile's adapter is the platform's own.
  if (d.Kind == DeviceKind::kMobile && (Has(tun, "dev") || Has(tun, "mtu") || Has(tun, "disabled")))
    lines.push_back("mobile shape: no tun.* device settings");

  if (lines.empty()) return {};
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += "; ";
    joined += lines[i];
  }
  return Fail(fmt::format("render: invalid config for {}: {}", d.ID, joined));
}

}  // namespace korvel::render::dadaze
