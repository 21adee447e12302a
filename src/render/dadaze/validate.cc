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

Status ValidateKorvel(const KorvelProfile&, const M& config, const Org& org, const Device& d,
                      const std::vector<Partner>& partners) {
  std::vector<std::string> lines;
  auto line = [&](std::string s) { lines.push_back(std::move(s)); };

  // 1: safety keys.
  static constexpr std::string_view kSafety[] = {"pki.disconnect_invalid",
                                                 "pki.unsafe_networks_trusted_cas",
                                                 "relay.am_relay", "firewall.peer_requires_ca"};
  for (std::string_view path : kSafety)
    if (!At(config, path)) line(fmt::format("safety key {} is missing", path));

  // 2, 3.
  if (!True(At(config, "pki.disconnect_invalid"))) line("pki.disconnect_invalid must be true");
  if (!True(At(config, "firewall.peer_requires_ca")))
    line("firewall.peer_requires_ca must be true");

  // 4: the CAs trusted for unsafe networks are exactly the own ones.
  std::vector<std::string> own;
  for (const OrgCA& ca : org.CAs) own.push_back(ca.SHA);
  std::vector<std::string> bundle = own;
  for (const Partner& p : partners) bundle.push_back(p.CASHA);
  auto in = [](const std::vector<std::string>& set, std::string_view s) {
    return std::find(set.begin(), set.end(), s) != set.end();
  };
  const List& trusted = ListAt(MapAt(config, "pki"), "unsafe_networks_trusted_cas");
  for (const Value& v : trusted)
    if (!in(own, Text(v)))
      line(
          fmt::format("pki.unsafe_networks_trusted_cas names {}, which is not an own CA", Text(v)));
  if (trusted.size() != org.CAs.size())
    line("pki.unsafe_networks_trusted_cas must list exactly the own CAs");

  const List& inbound = ListAt(MapAt(config, "firewall"), "inbound");

  // 5: lighthouses answer ICMP from every CA they trust. The bundle is a
  // set; its order here is own CAs, then partners, each once.
  if (d.Kind == DeviceKind::kLighthouse || d.Kind == DeviceKind::kFedLighthouse) {
    std::vector<std::string> seen;
    for (const std::string& sha : bundle) {
      if (in(seen, sha)) continue;
      seen.push_back(sha);
      if (std::none_of(inbound.begin(), inbound.end(),
                       [&](const Value& e) { return IsLighthouseICMP(e, sha); }))
        line(fmt::format("a lighthouse must admit ICMP from CA {} (decision 233)", sha));
    }
  }

  // 6: every inbound entry names a CA of the bundle.
  for (size_t i = 0; i < inbound.size(); ++i) {
    const M* e = inbound[i].as<M>();
    const Value* ca = e ? Find(*e, "ca_sha") : nullptr;
    const std::string* sha = ca ? ca->as<std::string>() : nullptr;
    if (!sha || sha->empty())
      line(fmt::format("firewall.inbound[{}] names no ca_sha", i));
    else if (!in(bundle, *sha))
      line(
          fmt::format("firewall.inbound[{}] names ca_sha {}, which is not in the bundle", i, *sha));
  }

  // 7: a relay carries only its own org's CAs.
  if (d.Kind == DeviceKind::kRelay) {
    const Value* v = Find(MapAt(config, "pki"), "ca");
    const std::string ca = v ? Str(*v) : "";
    size_t n = 0;
    for (size_t pos = ca.find("-----BEGIN "); pos != std::string::npos;
         pos = ca.find("-----BEGIN ", pos + 1))
      ++n;
    if (n != org.CAs.size())
      line(fmt::format(
          "pki.ca of a relay holds {} CAs, want only the {} own CAs (no cross-org relays, "
          "decision 283)",
          n, org.CAs.size()));
  }

  // 8: peer networks.
  const M& tun = MapAt(config, "tun");
  std::vector<IPPrefix> peers;
  if (const Value* pn = Find(tun, "peer_networks");
      const List* list = pn ? pn->as<List>() : nullptr) {
    if (std::find(d.Caps.begin(), d.Caps.end(), kCapPeerNetworks) == d.Caps.end())
      line(fmt::format("tun.peer_networks rendered for a device without {}", kCapPeerNetworks));
    for (const Value& v : *list) {
      std::optional<IPPrefix> p = ParsePrefix(v);
      if (!p) {
        line(fmt::format("tun.peer_networks: {} is not a prefix", Text(v)));
        continue;
      }
      if (!p->IsCanonical())
        line(fmt::format("tun.peer_networks: {} is not canonical", Text(v)));
      else if (p->Bits() == 0)
        line(fmt::format("tun.peer_networks: {} is a default route", Text(v)));
      for (const IPPrefix& q : peers)
        if (Overlap(*p, q))
          line(fmt::format("tun.peer_networks: {} overlaps {}", p->String(), q.String()));
      for (const IPPrefix& n : org.Networks)
        if (Overlap(*p, n))
          line(fmt::format("tun.peer_networks: {} overlaps the org's own network {}", p->String(),
                           n.String()));
      peers.push_back(*p);
    }
  }

  // 9: routes. NAT ranges are a set; they are checked in the org's order.
  std::vector<IPPrefix> nat;
  for (const NATRoute& r : org.NATRoutes)
    if (std::find(nat.begin(), nat.end(), r.Slice) == nat.end()) nat.push_back(r.Slice);
  if (const Value* ur = Find(tun, "unsafe_routes");
      const List* list = ur ? ur->as<List>() : nullptr) {
    std::vector<IPPrefix> routes;
    for (const Value& v : *list) {
      const M* m = v.as<M>();
      const Value* found = m ? Find(*m, "route") : nullptr;
      const Value route = found ? *found : Value();
      std::optional<IPPrefix> p = ParsePrefix(route);
      if (!p) {
        line(fmt::format("tun.unsafe_routes: {} is not a prefix", Text(route)));
        continue;
      }
      const std::string ps = p->String();
      if (p->Bits() == 0 && d.Kind == DeviceKind::kMobile)
        line("tun.unsafe_routes: a mobile device never gets a default route");
      for (const IPPrefix& q : peers)
        if (Overlap(*p, q))
          line(fmt::format("tun.unsafe_routes: {} is inside tun.peer_networks {}", ps, q.String()));
      const bool isNAT = std::find(nat.begin(), nat.end(), *p) != nat.end();
      if (!isNAT) {
        if (p->Addr().Is4()) {
          if (p->IsCanonical() && p->Bits() >= 24) {
            if (!PublicV4(*p))
              line(
                  fmt::format("tun.unsafe_routes: the egress route {} isn't a public address", ps));
          } else {
            line(fmt::format("tun.unsafe_routes: the egress route {} isn't a canonical /{} to /32",
                             ps, 24));
          }
        } else {
          line(fmt::format("tun.unsafe_routes: the egress route {} isn't IPv4", ps));
        }
        for (const IPPrefix& n : org.Networks)
          if (Overlap(*p, n))
            line(
                fmt::format("tun.unsafe_routes: the egress route {} overlaps the org's own "
                            "network {}",
                            ps, n.String()));
        for (const IPPrefix& q : routes)
          if (Overlap(*p, q))
            line(fmt::format("tun.unsafe_routes: the egress route {} overlaps the route {}", ps,
                             q.String()));
        for (const IPPrefix& q : nat)
          if (Overlap(*p, q))
            line(fmt::format("tun.unsafe_routes: the egress route {} overlaps the NAT range {}", ps,
                             q.String()));
      } else if (!p->Addr().Is4()) {
        for (const IPPrefix& n : org.Networks)
          if (Overlap(*p, n))
            line(
                fmt::format("tun.unsafe_routes: the NAT range {} overlaps the org's own network {}",
                            ps, n.String()));
        for (const IPPrefix& q : routes)
          if (Overlap(*p, q))
            line(fmt::format("tun.unsafe_routes: the NAT range {} overlaps the route {}", ps,
                             q.String()));
      }
      routes.push_back(*p);
    }
  }

  // 10: a mobile's adapter is the platform's own.
  if (d.Kind == DeviceKind::kMobile && (Has(tun, "dev") || Has(tun, "mtu") || Has(tun, "disabled")))
    line("mobile shape: no tun.* device settings");

  if (lines.empty()) return {};
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += "; ";
    joined += lines[i];
  }
  return Fail(fmt::format("render: invalid config for {}: {}", d.ID, joined));
}

}  // namespace korvel::render::dadaze
