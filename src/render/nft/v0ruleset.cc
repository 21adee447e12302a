/*
 * Renders the gateway document that begins with "flush ruleset" and prepares the values that go
 * into such documents. BuildRuleset checks all its texts before it prints the first byte.
 * EgressCIDRsForSite turns stored policy entries into sorted prefix texts. The slice functions
 * share one rule for which hosts are usable, and AllocNATIP picks from them. Nothing is kept
 * between calls.
 */
#include "render/nft/v0ruleset.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "base/egress_status.h"
#include "base/error.h"
#include "base/gotext.h"
#include "render/nft/ifname.h"
#include "render/nft/internal.h"

namespace korvel::render::nft {
namespace {

using detail::kClamp;

// Parsing is the whole test, so a prefix with host bits set passes and is later printed as given.
Status IsPrefixText(std::string_view what, std::string_view s) {
  if (!IPPrefix::Parse(s)) return Fail(fmt::format("nft: {} {} isn't a prefix", what, Quote(s)));
  return Ok();
}

// The caller's texts go into a root-run script verbatim: each must be what
// it claims, so none can carry a statement of its own.
Status CheckTexts(std::string_view saddr, const std::vector<std::string>& lan_cidrs,
                  std::string_view lan_iface, const std::vector<Mapping>& nat,
                  const std::vector<std::string>& egress) {
  KORVEL_TRY(IsPrefixText("saddr", saddr));
  for (const std::string& c : lan_cidrs) KORVEL_TRY(IsPrefixText("lan cidr", c));
  if (!IsInterfaceName(lan_iface))
    return Fail(fmt::format("nft: lan_iface {} isn't an interface name", Quote(lan_iface)));
  for (const Mapping& m : nat) {
    if (Result<IPAddr> l = IPAddr::Parse(m.lan_ip); !l)
      return Fail(Error::Wrapped(
          fmt::format("nft: lan_ip {}: {}", Quote(m.lan_ip), l.error().text()), l.error()));
    // Only a failure matters here; the document gets its ports from PortSet later.
    KORVEL_TRY(detail::SortedPorts(m.ports));
  }
  for (const std::string& e : egress) KORVEL_TRY(IsPrefixText("egress prefix", e));
  return Ok();
}

bool Usable(const IPPrefix& slice, const IPAddr& a) {
  const bool all = slice.Bits() >= slice.Addr().BitLen() - 1;
  return all || (a != slice.Addr() && a != LastAddr(slice));
}

}  // namespace

Result<std::string> BuildRuleset(std::string_view saddr, const std::vector<std::string>& lan_cidrs,
                                 std::string_view lan_iface, const std::vector<Mapping>& nat,
                                 const std::vector<std::string>& egress) {
  if (saddr.empty()) return Fail("nft: saddr (the profile's overlay supernet) is required");
  // Pairs the parsed address, used for sorting, with a pointer to the mapping, whose original text
  // is printed. The pointers are good as long as `nat` is, which outlives this call.
  std::vector<std::pair<IPAddr, const Mapping*>> rows;
  for (const Mapping& m : nat) {
    Result<IPAddr> a = IPAddr::Parse(m.nat_ip);
    if (!a)
      return Fail(Error::Wrapped(
          fmt::format("nft: nat_ip {}: {}", Quote(m.nat_ip), a.error().text()), a.error()));
    rows.emplace_back(*a, &m);
  }
  KORVEL_TRY(CheckTexts(saddr, lan_cidrs, lan_iface, nat, egress));
  // Stable, so mappings that share a NAT IP keep the caller's order.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });

  std::string out =
      "#!/usr/sbin/nft -f\nflush ruleset\ntable inet dadaze_nat {\n  chain prerouting {\n    type "
      "nat hook prerouting priority dstnat; policy accept;\n    # R7 NAT plane: 1:1 DNAT each NAT "
      "IP -> its real LAN IP (rendered from DadazeNatMap)";
  // Holds the string itself rather than a position in it, so it stays valid across the `out +=`
  // lines between its uses.
  auto to = std::back_inserter(out);
  for (const auto& [addr, m] : rows) {
    if (m->ports.empty()) {
      fmt::format_to(to, "\n      ip daddr {} dnat to {}", m->nat_ip, m->lan_ip);
      continue;
    }
    // A port match belongs to one protocol, so a port list needs a tcp and a udp rule, where the
    // case without ports needs one.
    const std::string ps = detail::PortSet(m->ports);
    fmt::format_to(to, "\n      ip daddr {} tcp dport {} dnat to {}", m->nat_ip, ps, m->lan_ip);
    fmt::format_to(to, "\n      ip daddr {} udp dport {} dnat to {}", m->nat_ip, ps, m->lan_ip);
  }
  out +=
      "\n  }\n  chain postrouting {\n    type nat hook postrouting priority srcnat; policy "
      "accept;\n";
  fmt::format_to(to, "    oifname \"{}\" ip saddr {} masquerade\n", lan_iface, saddr);
  out += "  }\n  chain forward {\n    type filter hook forward priority filter; policy accept;\n";
  // These come before the accepts below, since an accepted packet leaves the chain and would miss
  // the clamp. With no egress, no set is written at all.
  if (!egress.empty()) {
    const std::string set = detail::BraceSet(egress);
    fmt::format_to(to, "    ip daddr {} {}\n    ip saddr {} {}\n", set, kClamp, set, kClamp);
  }
  out += "    ct state established,related accept\n";
  for (const std::string& c : lan_cidrs)
    fmt::format_to(to, "    ip saddr {} ip daddr {} accept\n", saddr, c);
  for (const std::string& e : egress)
    fmt::format_to(to, "    ip saddr {} ip daddr {} accept\n", saddr, e);
  out += "  }\n}\n";
  return out;
}

std::vector<std::string> EgressCIDRsForSite(const std::vector<profile::EgressEntry>& entries,
                                            std::string_view site, int floor) {
  std::vector<IPPrefix> kept;
  for (const profile::EgressEntry& e : entries) {
    // The entry's status stays text in the stored policy, where the profile's
    // own status lists match it; here only a live status renders.
    Result<EgressStatus> status = ParseEnum<EgressStatus>(e.status);
    // A status text that doesn't parse counts as not live, and the entry is passed over without an
    // error.
    if (!status || !EgressLive(*status)) continue;
    if (std::find(e.anchor_sites.begin(), e.anchor_sites.end(), site) == e.anchor_sites.end())
      continue;
    for (const std::string& c : e.cidrs) {
      Result<IPPrefix> p = IPPrefix::Parse(c);
      if (p && p->Addr().Is4() && p->IsCanonical() && p->Bits() >= floor) kept.push_back(*p);
    }
  }
  // Sorting must come first, because unique drops only equal neighbours.
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  std::vector<std::string> out;
  for (const IPPrefix& p : kept) out.push_back(p.String());
  return out;
}

IPAddr LastAddr(const IPPrefix& p) {
  if (!p.valid()) return {};
  std::array<uint8_t, 16> b{};
  const int bytes = p.Addr().BitLen() / 8;
  for (int i = 0; i < bytes; ++i) {
    const int keep = std::clamp(p.Bits() - 8 * i, 0, 8);
    b[i] = static_cast<uint8_t>(p.Addr().data()[i] | (0xFF >> keep));
  }
  if (p.Addr().Is4()) return IPAddr::V4({b[0], b[1], b[2], b[3]});
  return IPAddr::V6(b);
}

bool SliceHost(const IPPrefix& slice, const IPAddr& a) {
  const IPPrefix s = slice.Masked();
  // Contains must come before Usable, which doesn't test membership.
  return s.valid() && s.Contains(a) && Usable(s, a);
}

AddrRun SliceHosts(const IPPrefix& slice) {
  const IPPrefix s = slice.Masked();
  if (!s.valid()) return {};
  const IPAddr last = LastAddr(s);
  if (s.Bits() >= s.Addr().BitLen() - 1) return {s.Addr(), last.Next()};
  return {s.Addr().Next(), last};
}

Result<std::string> AllocNATIP(std::string_view slice, const std::set<std::string>& in_use,
                               int pref) {
  const IPPrefix s = KORVEL_TRY(IPPrefix::Parse(slice));
  if (!s.IsCanonical()) return Fail(fmt::format("{} has host bits set", slice));
  if (!s.Addr().Is4()) return Fail(fmt::format("{} isn't an IPv4 NAT slice", slice));
  // Walks the usable hosts in ascending order, skipping those `take` refuses.
  auto walk = [&](auto take) -> std::optional<std::string> {
    for (IPAddr a : SliceHosts(s)) {
      if (!take(a)) continue;
      std::string t = a.String();
      // Compared as text, so an entry of in_use counts only if it is spelled as String() spells
      // it.
      if (!in_use.contains(t)) return t;
    }
    return std::nullopt;
  };
  if (pref >= 0) {
    // A pref of 261 asks for last octet 5. In a /24, octets 0 and 255 are never usable, so such a
    // pref falls through to the first free host, as does one whose octet is taken or outside the
    // slice.
    const uint8_t octet = static_cast<uint8_t>(pref % 256);
    if (auto t = walk([&](const IPAddr& a) { return a.As4()[3] == octet; })) return *t;
  }
  if (auto t = walk([](const IPAddr&) { return true; })) return *t;
  return Fail(fmt::format("no free NAT IP in slice {}", slice));
}

// Keeps letters and decimal digits of any script, turns space, "-", "." and "_" into single
// hyphens and drops other characters without a trace. "A&B  Co." becomes "ab-co": the "&"
// vanishes, the two spaces give one hyphen, and the hyphen from the final dot is trimmed. A name
// with nothing left becomes "site".
std::string SlugifySite(std::string_view name) {
  // Lower-cased code points, white space at the ends trimmed.
  std::vector<char32_t> runes;
  for (size_t i = 0; i < name.size();) {
    auto [r, n] = ::korvel::detail::DecodeRune(name, i);
    runes.push_back(static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))));
    i += n;
  }
  auto space = [](char32_t r) { return u_isUWhiteSpace(static_cast<UChar32>(r)) != 0; };
  size_t b = 0, e = runes.size();
  while (b < e && space(runes[b])) ++b;
  while (e > b && space(runes[e - 1])) --e;
  std::string out;
  for (size_t i = b; i < e; ++i) {
    const UChar32 r = static_cast<UChar32>(runes[i]);
    if ((U_GET_GC_MASK(r) & U_GC_L_MASK) != 0 || u_charType(r) == U_DECIMAL_DIGIT_NUMBER) {
      char buf[4];
      int32_t n = 0;
      U8_APPEND_UNSAFE(buf, n, r);
      out.append(buf, static_cast<size_t>(n));
    } else if (r == ' ' || r == '-' || r == '.' || r == '_') {
      if (out.empty() || out.back() != '-') out.push_back('-');  // runs collapse
    }
  }
  while (!out.empty() && out.front() == '-') out.erase(out.begin());
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out.empty() ? "site" : out;
}

}  // namespace korvel::render::nft
