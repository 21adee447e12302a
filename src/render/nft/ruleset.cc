/*
 * Renders the gateway's nftables script from IPv4 NAT mappings, NAT64 mappings and egress
 * networks. BuildKorvelRulesetEgress first turns its inputs into validated, sorted rows through
 * NATRows, NAT64Rows and EgressRows, and returns the first error before any text is written. It
 * then prints the counters and the prerouting, postrouting and forward chains from those rows.
 * Sorting makes the text independent of the order in which mappings are given. Rule order in the
 * forward chain matters, because accept and drop end the chain for a packet: clamps come before
 * the accepts, and the catch-all drops come last.
 */
#include "render/nft/ruleset.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/gotext.h"
#include "render/nft/ifname.h"
#include "render/nft/internal.h"

namespace korvel::render::nft {
namespace detail {

Result<std::vector<int64_t>> SortedPorts(const std::vector<int64_t>& ports) {
  for (int64_t p : ports)
    if (p < 1 || p > 65535) return Fail(fmt::format("nft: port {} out of range", p));
  std::vector<int64_t> out = ports;
  std::sort(out.begin(), out.end());
  return out;
}

std::string PortSet(const std::vector<int64_t>& ports) {
  return fmt::format("{{ {} }}", fmt::join(ports, ", "));
}

std::string BraceSet(const std::vector<std::string>& items) {
  return fmt::format("{{ {} }}", fmt::join(items, ", "));
}

}  // namespace detail

namespace {

using detail::kClamp;
using detail::PortSet;

// valid() comes first, so a default-constructed prefix is refused before its address is looked at.
// A /0 passes here, and EgressRows rejects it separately.
bool IsV4Network(const IPPrefix& p) { return p.valid() && p.Addr().Is4() && p.IsCanonical(); }

// Empty ports mean the whole address is mapped, with no limit on protocol or port.
struct NATRow {
  IPAddr nat, lan;
  std::vector<int64_t> ports;
};
struct NAT64Row {
  IPAddr addr, lan;
  std::vector<int64_t> ports;
  bool https = false;
};
struct EgressRow {
  IPPrefix dest;
  std::vector<IPPrefix> sources;
};

std::string DeniedCounter(const IPAddr& nat) {
  std::string s = "denied_" + nat.String();
  std::replace(s.begin(), s.end(), '.', '_');
  return s;
}

Result<std::vector<NATRow>> NATRows(const std::vector<Mapping>& nat) {
  std::vector<NATRow> rows;
  std::set<IPAddr> seen;
  for (const Mapping& m : nat) {
    Result<IPAddr> n = IPAddr::Parse(m.nat_ip);
    if (!n || !n->Is4()) return Fail(fmt::format("nft: nat_ip {} isn't IPv4", Quote(m.nat_ip)));
    Result<IPAddr> l = IPAddr::Parse(m.lan_ip);
    if (!l || !l->Is4()) return Fail(fmt::format("nft: lan_ip {} isn't IPv4", Quote(m.lan_ip)));
    // Tested on the parsed address, not the text. lan_ip has no such test, so several NAT IPs may
    // lead to one LAN host.
    if (!seen.insert(*n).second)
      return Fail(fmt::format("nft: nat_ip {} mapped twice", n->String()));
    rows.push_back({*n, *l, KORVEL_TRY(detail::SortedPorts(m.ports))});
  }
  std::sort(rows.begin(), rows.end(),
            [](const NATRow& a, const NATRow& b) { return a.nat < b.nat; });
  return rows;
}

Result<std::vector<NAT64Row>> NAT64Rows(const NAT64Rules& r, std::string_view lan_iface) {
  if (!IsV4Network(r.Pool))
    return Fail(
        fmt::format("nft: the translation pool {} must be an IPv4 network", r.Pool.String()));
  if (!IsInterfaceName(r.Tun))
    return Fail(
        fmt::format("nft: the translator interface {} isn't an interface name", Quote(r.Tun)));
  // The HTTPS redirect matches on this interface, so it must not also name the one translated
  // packets come from, or the LAN's.
  if (!IsInterfaceName(r.Overlay) || r.Overlay == r.Tun || r.Overlay == lan_iface)
    return Fail(fmt::format(
        "nft: the overlay interface {} isn't an interface name apart from the translator's and the "
        "LAN's",
        Quote(r.Overlay)));
  if (r.FrontPort < 1 || r.FrontPort > 65535)
    return Fail(fmt::format("nft: the HTTPS front port {} is out of range", r.FrontPort));
  std::vector<NAT64Row> rows;
  std::set<IPAddr> addrs, lans;
  for (const NAT64Mapping& m : r.Mappings) {
    if (!m.Addr.Is6() || m.Addr.Is4In6())
      return Fail(fmt::format("nft: NAT64 address {} isn't IPv6", m.Addr.String()));
    if (!m.LANIP.Is4())
      return Fail(fmt::format("nft: NAT64 lan_ip {} isn't IPv4", m.LANIP.String()));
    if (r.Pool.Contains(m.LANIP))
      return Fail(fmt::format("nft: NAT64 lan_ip {} is inside the translation pool {}",
                              m.LANIP.String(), r.Pool.String()));
    // Unlike the IPv4 mappings, both sides must be unique: the forward rules match on the LAN
    // address, so two mappings to one host would merge their port lists.
    if (!addrs.insert(m.Addr).second)
      return Fail(fmt::format("nft: NAT64 address {} mapped twice", m.Addr.String()));
    if (!lans.insert(m.LANIP).second)
      return Fail(fmt::format("nft: NAT64 lan_ip {} mapped twice", m.LANIP.String()));
    rows.push_back({m.Addr, m.LANIP, KORVEL_TRY(detail::SortedPorts(m.Ports)), m.HTTPS});
  }
  std::sort(rows.begin(), rows.end(),
            [](const NAT64Row& a, const NAT64Row& b) { return a.addr < b.addr; });
  return rows;
}

Result<std::vector<EgressRow>> EgressRows(const IPPrefix& overlay, const std::vector<NATRow>& nat,
                                          const std::vector<Egress>& egress) {
  std::vector<EgressRow> rows;
  for (size_t i = 0; i < egress.size(); ++i) {
    const IPPrefix& d = egress[i].Prefix;
    if (!IsV4Network(d) || d.Bits() == 0)
      return Fail(fmt::format(
          "nft: egress prefix {} must be an IPv4 network, never the default route", d.String()));
    if (d.Overlaps(overlay))
      return Fail(fmt::format("nft: egress prefix {} overlaps the overlay {}", d.String(),
                              overlay.String()));
    for (const NATRow& n : nat)
      if (d.Contains(n.nat))
        return Fail(
            fmt::format("nft: egress prefix {} holds the NAT IP {}", d.String(), n.nat.String()));
    // Looking back at the earlier entries covers each pair once. An exact repeat overlaps as well
    // and is refused here.
    for (size_t j = 0; j < i; ++j)
      if (d.Overlaps(egress[j].Prefix))
        return Fail(fmt::format("nft: egress prefix {} overlaps {}", d.String(),
                                egress[j].Prefix.String()));
    if (d.Bits() < 24 || !PublicV4(d))
      return Fail(fmt::format("nft: egress prefix {} isn't a public network at the /{} floor",
                              d.String(), 24));
    if (egress[i].Sources.empty())
      return Fail(fmt::format("nft: egress prefix {} has no sources", d.String()));
    for (const IPPrefix& s : egress[i].Sources)
      if (!s.valid() || !s.IsCanonical() || !overlay.Contains(s.Addr()) ||
          s.Bits() < overlay.Bits())
        return Fail(fmt::format("nft: egress source {} for {} isn't inside the overlay {}",
                                s.String(), d.String(), overlay.String()));
    // Sources in network-address order, the shorter first among equal
    // addresses; repeats side by side dropped.
    std::vector<IPPrefix> src = egress[i].Sources;
    std::sort(src.begin(), src.end());
    src.erase(std::unique(src.begin(), src.end()), src.end());
    rows.push_back({d, std::move(src)});
  }
  // No two destinations overlap by now, so their addresses differ and comparing them settles the
  // order.
  std::sort(rows.begin(), rows.end(),
            [](const EgressRow& a, const EgressRow& b) { return a.dest.Addr() < b.dest.Addr(); });
  return rows;
}

// A single source is written without braces. An empty list doesn't get here, because EgressRows
// refuses it.
std::string SourceSet(const std::vector<IPPrefix>& src) {
  if (src.size() == 1) return src[0].String();
  std::vector<std::string> texts;
  for (const IPPrefix& p : src) texts.push_back(p.String());
  return detail::BraceSet(texts);
}

}  // namespace

std::string EgressCounter(const IPPrefix& dest) {
  std::string s = "egress_" + dest.String();
  std::replace(s.begin(), s.end(), '.', '_');
  std::replace(s.begin(), s.end(), '/', '_');
  return s;
}

// saddr may be absent when there are NAT64 mappings to render. IPv4 mappings and egress do need
// it, and checking that up front lets their loops below print the range without testing for it
// again.
Result<std::string> BuildKorvelRulesetEgress(const std::optional<IPPrefix>& saddr,
                                             std::string_view lan_iface,
                                             const std::vector<Mapping>& nat,
                                             const std::optional<NAT64Rules>& nat64,
                                             std::string_view egress_iface,
                                             const std::vector<Egress>& egress) {
  if (saddr && !IsV4Network(*saddr))
    return Fail(fmt::format("nft: saddr {} must be the org's overlay IPv4 range", saddr->String()));
  if (!IsInterfaceName(lan_iface))
    return Fail(fmt::format("nft: lan_iface {} isn't an interface name", Quote(lan_iface)));
  if (!nat.empty() && !saddr)
    return Fail("nft: IPv4 NAT mappings need the org's overlay IPv4 range");
  const std::vector<NATRow> rows = KORVEL_TRY(NATRows(nat));
  std::vector<NAT64Row> rows64;
  // NAT64 rules without mappings count as absent: their pool, interfaces and front port aren't
  // checked, and no rule is printed from them.
  const bool with64 = nat64 && !nat64->Mappings.empty();
  if (with64) rows64 = KORVEL_TRY(NAT64Rows(*nat64, lan_iface));
  if (!egress.empty() && !saddr) return Fail("nft: egress needs the org's overlay IPv4 range");
  if (!egress.empty() && (!IsInterfaceName(egress_iface) || egress_iface == lan_iface))
    return Fail(fmt::format("nft: egress needs the overlay interface ({}), apart from the LAN's",
                            Quote(egress_iface)));
  std::vector<EgressRow> erows;
  if (!egress.empty()) erows = KORVEL_TRY(EgressRows(*saddr, rows, egress));
  if (!saddr && rows64.empty())
    return Fail("nft: nothing to render (no overlay IPv4 range and no IPv6 NAT mapping)");

  const std::string ov = saddr ? saddr->String() : "";
  std::string out;
  auto line = [&out](fmt::format_string<std::string_view, std::string_view> f, std::string_view a,
                     std::string_view b) {
    fmt::vformat_to(std::back_inserter(out), f, fmt::make_format_args(a, b));
  };
  // Adding the table first lets the delete succeed when it doesn't exist yet. nft -f applies the
  // file as one transaction, so the old rules stay in force until the new ones replace them. The
  // counters are recreated and start again at zero.
  out +=
      "#!/usr/sbin/nft -f\n"
      "# korvel profile: replaces only table inet dadaze_nat (decision 234)\n"
      "add table inet dadaze_nat\n"
      "delete table inet dadaze_nat\n"
      "table inet dadaze_nat {\n";
  for (const NATRow& r : rows)
    fmt::format_to(std::back_inserter(out), "  counter {} {{\n  }}\n", DeniedCounter(r.nat));
  for (const EgressRow& r : erows)
    fmt::format_to(std::back_inserter(out), "  counter {} {{\n  }}\n", EgressCounter(r.dest));

  const bool anyHTTPS =
      std::any_of(rows64.begin(), rows64.end(), [](const NAT64Row& r) { return r.https; });
  // With NAT64 mappings but neither an overlay range nor an HTTPS front, there is no rule for this
  // chain and it is left out.
  if (saddr || anyHTTPS) {
    out += "  chain prerouting {\n    type nat hook prerouting priority dstnat; policy accept;\n";
    for (const NATRow& r : rows) {
      const std::string n = r.nat.String(), l = r.lan.String();
      // Without ports, one rule translates whatever the overlay sends to the NAT IP; otherwise tcp
      // and udp get a rule each. The dnat names no port, so the destination port is kept.
      if (r.ports.empty()) {
        fmt::format_to(std::back_inserter(out), "    ip saddr {} ip daddr {} dnat ip to {}\n", ov,
                       n, l);
        continue;
      }
      const std::string ps = PortSet(r.ports);
      for (std::string_view proto : {"tcp", "udp"})
        fmt::format_to(std::back_inserter(out),
                       "    ip saddr {} ip daddr {} {} dport {} dnat ip to {}\n", ov, n, proto, ps,
                       l);
    }
    for (const NAT64Row& r : rows64)
      if (r.https)
        fmt::format_to(std::back_inserter(out),
                       "    iifname \"{}\" ip6 daddr {} tcp dport 443 redirect to :{}\n",
                       nat64->Overlay, r.addr.String(), nat64->FrontPort);
    out += "  }\n";
  }

  // Masquerading gives LAN hosts the gateway's own address as the source, so their replies come
  // back through it.
  out += "  chain postrouting {\n    type nat hook postrouting priority srcnat; policy accept;\n";
  if (saddr) line("    oifname \"{}\" ip saddr {} masquerade\n", lan_iface, ov);
  if (!rows64.empty())
    line("    oifname \"{}\" ip saddr {} masquerade\n", lan_iface, nat64->Pool.String());
  out += "  }\n";

  out += "  chain forward {\n    type filter hook forward priority filter; policy accept;\n";
  // Clamping must come before the established accept: a SYN-ACK already counts as established, and
  // the accept would end the chain before its segment size was changed. Matching source and
  // destination covers both directions.
  if (saddr) {
    line("    ip saddr {} {}\n", ov, kClamp);
    line("    ip daddr {} {}\n", ov, kClamp);
  }
  if (!rows64.empty()) {
    line("    iifname \"{}\" {}\n", nat64->Tun, kClamp);
    line("    oifname \"{}\" {}\n", nat64->Tun, kClamp);
    // With NAT64 mappings present, forwarded IPv6 must both enter and leave by the overlay or
    // translator interface. Standing before the established accept, these drops apply to existing
    // flows as well.
    line("    meta nfproto ipv6 iifname != {{ \"{}\", \"{}\" }} drop\n", nat64->Overlay,
         nat64->Tun);
    line("    meta nfproto ipv6 oifname != {{ \"{}\", \"{}\" }} drop\n", nat64->Overlay,
         nat64->Tun);
  }
  out += "    ct state established,related accept\n";
  // Prerouting has already run, so the destination is the LAN address here. ct status dnat limits
  // the accept to translated flows: an overlay packet sent straight to the LAN IP doesn't match.
  for (const NATRow& r : rows) {
    const std::string l = r.lan.String();
    if (r.ports.empty()) {
      line("    ip saddr {} ip daddr {}/32 ct status dnat accept\n", ov, l);
      continue;
    }
    const std::string ps = PortSet(r.ports);
    for (std::string_view proto : {"tcp", "udp"})
      fmt::format_to(std::back_inserter(out),
                     "    ip saddr {} ip daddr {}/32 ct status dnat {} dport {} accept\n", ov, l,
                     proto, ps);
  }
  // These packets carry the LAN address without a dnat by this table, so the translator's
  // interface is what identifies them.
  for (const NAT64Row& r : rows64) {
    const std::string l = r.lan.String();
    if (r.ports.empty()) {
      line("    iifname \"{}\" ip daddr {} accept\n", nat64->Tun, l);
      continue;
    }
    const std::string ps = PortSet(r.ports);
    for (std::string_view proto : {"tcp", "udp"})
      fmt::format_to(std::back_inserter(out), "    iifname \"{}\" ip daddr {} {} dport {} accept\n",
                     nat64->Tun, l, proto, ps);
  }
  // A packet that still has the NAT IP as its destination wasn't translated: with port 80 mapped,
  // tcp 443 to the NAT IP is counted and dropped here.
  for (const NATRow& r : rows)
    fmt::format_to(std::back_inserter(out), "    ip saddr {} ip daddr {} counter name {} drop\n",
                   ov, r.nat.String(), DeniedCounter(r.nat));
  // Must precede the overlay drop below, whose source range covers the egress sources too.
  for (const EgressRow& r : erows)
    fmt::format_to(std::back_inserter(out),
                   "    iifname \"{}\" ip saddr {} ip daddr {} counter name {} accept\n",
                   egress_iface, SourceSet(r.sources), r.dest.String(), EgressCounter(r.dest));
  // The chain's policy is accept, so these last drops are what closes it for overlay sources and
  // for packets from the translator.
  if (saddr) fmt::format_to(std::back_inserter(out), "    ip saddr {} counter drop\n", ov);
  if (!rows64.empty())
    fmt::format_to(std::back_inserter(out), "    iifname \"{}\" drop\n", nat64->Tun);
  out += "  }\n}\n";
  return out;
}

}  // namespace korvel::render::nft
