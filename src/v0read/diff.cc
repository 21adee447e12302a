/*
 * Compares what the v0 firewall rules grant each migrating device with what the rendered Korvel
 * reservations grant, and derives from the v0 rules which zones reach which resource ports. Both
 * rule forms become an Access, a table of port sets keyed by direction, peer name and protocol,
 * and the differences are subtractions both ways. Peers are matched as names, so both sides must
 * spell a peer alike, such as "org", "tech" or an address. AfterWindow adds to the counts Diff has
 * made, so it runs on Diff's result.
 */
#include "v0read/diff.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <charconv>
#include <map>
#include <set>
#include <tuple>

#include "base/gotext.h"
#include "core/netpolicy/reservations.h"
#include "core/netpolicy/reservations_render.h"
#include "v0read/read.h"

namespace korvel::v0read {

// Keeps r_ sorted, disjoint and without adjacent ranges, which Minus and String rely on. Adding
// 6-9 to 1-5 gives 1-9, because 6 <= 5 + 1; the max keeps 1-10 whole when 2-3 is added.
void Ports::Add(int lo, int hi) {
  r_.emplace_back(lo, hi);
  std::sort(r_.begin(), r_.end());
  std::vector<std::pair<int, int>> kept;
  for (auto [l, h] : r_) {
    if (!kept.empty() && l <= kept.back().second + 1)
      kept.back().second = std::max(kept.back().second, h);
    else
      kept.emplace_back(l, h);
  }
  r_ = std::move(kept);
}

Ports Ports::Minus(const Ports& o) const {
  Ports out;
  for (auto [lo, hi] : r_) {
    // c is the lowest port of the range not yet decided. For 1-100 minus 20-30 and 50-60, 1-19 is
    // kept and c becomes 31, 31-49 is kept and c becomes 61, and 61-100 remains. This needs o's
    // ranges in ascending order.
    int c = lo;
    for (auto [olo, ohi] : o.r_) {
      if (c > hi) break;
      if (ohi >= c && olo <= hi) {
        if (c < olo) out.r_.emplace_back(c, olo - 1);
        c = ohi + 1;
      }
    }
    if (c <= hi) out.r_.emplace_back(c, hi);
  }
  return out;
}

bool Ports::Contains(int port) const {
  return std::any_of(r_.begin(), r_.end(), [&](const std::pair<int, int>& r) {
    return r.first <= port && port <= r.second;
  });
}

std::string Ports::String() const {
  // Only the single range 1-65535 reads as "any"; other sets list their ranges, such as
  // "22,80-90".
  if (r_.size() == 1 && r_[0] == std::pair{1, 65535}) return "any";
  std::string out;
  for (auto [lo, hi] : r_) {
    if (!out.empty()) out += ",";
    out += lo == hi ? std::to_string(lo) : fmt::format("{}-{}", lo, hi);
  }
  return out;
}

namespace {

// Addresses by value (IPv4 first), else byte order.
bool PeerLess(const std::string& a, const std::string& b) {
  auto x = IPAddr::Parse(a), y = IPAddr::Parse(b);
  if (x && y) return *x < *y;
  return a < b;
}

// Keeps the order of the first list. No lists give no names, and one empty list empties the
// result.
std::vector<std::string> Intersect(const std::vector<std::vector<std::string>>& lists) {
  if (lists.empty()) return {};
  std::vector<std::string> out;
  for (const auto& s : lists[0])
    if (std::all_of(lists.begin() + 1, lists.end(), [&](const std::vector<std::string>& l) {
          return std::find(l.begin(), l.end(), s) != l.end();
        }))
      out.push_back(s);
  return out;
}

// An empty or "any" local side covers every address. Text that does not parse as a prefix covers
// none, so its rule is skipped.
bool Applies(std::string_view local, IPAddr a) {
  if (local.empty() || local == "any") return true;
  auto p = IPPrefix::Parse(local);
  return p && p->Contains(a);
}

// Go's names for the types of decoded JSON, used in KorvelPort's error text. Numbers need no case,
// because KorvelPort has returned before it gets there.
std::string GoType(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "<nil>";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::array:
      return "[]interface {}";
    case boost::json::kind::object:
      return "map[string]interface {}";
    default:
      return "string";
  }
}

// A number n becomes the range n to n, "any" becomes 1 to 65535, and other strings go through
// ParsePort. Null, a bool, an array or an object is an error.
Result<std::pair<int, int>> KorvelPort(const boost::json::value& v) {
  if (v.is_int64()) return std::pair{int(v.get_int64()), int(v.get_int64())};
  if (v.is_uint64()) return std::pair{int(v.get_uint64()), int(v.get_uint64())};
  if (v.is_double()) return std::pair{int(v.get_double()), int(v.get_double())};
  if (v.is_string()) {
    std::string_view s = v.get_string();
    if (s == "any") return std::pair{1, 65535};
    Port p = KORVEL_TRY(ParsePort(s));
    return std::pair{p.lo, p.hi};
  }
  return Fail(fmt::format("a rendered port {} ({})",
                          v.is_null() ? "<nil>" : boost::json::serialize(v), GoType(v)));
}

}  // namespace

std::vector<std::string> Access::PeersOn(std::string_view dir, std::string_view proto,
                                         int port) const {
  std::vector<std::string> out;
  for (const auto& [k, set] : m_)
    if (std::get<0>(k) == dir && std::get<2>(k) == proto && set.Contains(port))
      out.push_back(std::get<1>(k));
  return out;
}

void Access::Grant(const std::string& dir, const std::vector<std::string>& peers,
                   std::string_view proto, int lo, int hi) {
  std::vector<std::string> protos;
  if (proto == "any" || proto.empty())
    protos = {"tcp", "udp", "icmp"};
  else
    protos = {std::string(proto)};
  for (const auto& peer : peers)
    for (const auto& p : protos) {
      auto& set = m_[{dir, peer, p}];
      // ICMP has no ports, so it gets the full range whatever the rule says, and two ICMP grants
      // never differ by port. A rule for "any" on port 22 gives tcp 22, udp 22 and icmp 1-65535.
      if (p == "icmp")
        set.Add(1, 65535);
      else
        set.Add(lo, hi);
    }
}

std::vector<Tuple> Access::Minus(const Access& o) const {
  std::vector<Tuple> out;
  for (const auto& [k, set] : m_) {
    // The key includes the peer's name, so "org" in o cancels only "org" here, not a single
    // address. A key absent from o keeps its whole port set.
    auto it = o.m_.find(k);
    Ports rest = it == o.m_.end() ? set : set.Minus(it->second);
    if (!rest.Empty())
      out.push_back({std::get<0>(k), std::get<1>(k), std::get<2>(k), rest.String()});
  }
  std::sort(out.begin(), out.end(), [](const Tuple& a, const Tuple& b) {
    if (a.direction != b.direction) return a.direction < b.direction;
    if (a.peer != b.peer) return PeerLess(a.peer, b.peer);
    return a.proto < b.proto;
  });
  return out;
}

namespace {

Status KorvelAccess(const std::map<std::string, std::vector<IPAddr>>& members,
                    const core::ReservationRender& r, Access* out) {
  for (auto [dir, rules] :
       {std::pair<std::string, const std::vector<core::RenderedRule>*>{"inbound", &r.inbound},
        {"outbound", &r.outbound}}) {
    for (const auto& rule : *rules) {
      if (!Applies(rule.local_cidr, r.v4)) continue;
      std::vector<std::string> peers;
      bool tech = std::find(rule.groups.begin(), rule.groups.end(), "tech") != rule.groups.end();
      // The first case that fits decides, so a partner wins over host and groups. Tech is not
      // resolved to addresses: mixed with other groups it stays a "groups:" name, which V0Peers
      // never produces, so the grant shows as a difference.
      if (!rule.partner.empty()) {
        peers = {"partner:" + rule.partner};
      } else if (rule.host == "any" || rule.groups.empty()) {
        peers = {"org"};
      } else if (rule.groups == std::vector<std::string>{"tech"}) {
        peers = {"tech"};
      } else if (tech) {
        std::string joined;
        for (const auto& g : rule.groups) joined += (joined.empty() ? "" : "+") + g;
        peers = {"groups:" + joined};
      } else {
        std::vector<std::vector<std::string>> lists;
        for (const auto& g : rule.groups) {
          std::vector<std::string> addrs;
          // A group without an entry in members gives an empty list, so the intersection is empty
          // and the rule grants nothing.
          if (auto it = members.find(g); it != members.end())
            for (const auto& a : it->second) addrs.push_back(a.String());
          lists.push_back(std::move(addrs));
        }
        peers = Intersect(lists);
      }
      auto range = KorvelPort(rule.port);
      if (!range) return Fail(fmt::format("{}: {}", r.hostname, range.error().text()));
      out->Grant(dir, peers, rule.proto, range->first, range->second);
    }
  }
  return Ok();
}

}  // namespace

std::vector<std::string> Read::Members(std::string_view group) const {
  std::vector<std::string> out;
  for (const auto& d : Migrating())
    if (std::find(d.cert_groups.begin(), d.cert_groups.end(), group) != d.cert_groups.end())
      out.push_back(d.v4);
  return out;
}

Result<std::vector<std::string>> Read::V0Peers(const Rule& r) const {
  std::vector<std::string> peers;
  const auto& g = org.groups;
  auto resolve = [&](std::vector<std::string> names) -> Status {
    // The client group adds nothing beside another one: client with techs becomes techs alone and
    // gives "tech", while client by itself gives "org".
    if (names.size() >= 2) std::erase(names, g.client);
    if (names.empty() || names == std::vector<std::string>{g.client}) {
      peers.push_back("org");
    } else if (names == std::vector<std::string>{g.techs}) {
      peers.push_back("tech");
    } else if (names == std::vector<std::string>{g.external}) {
      peers.push_back("external");
    } else if (std::find(names.begin(), names.end(), g.techs) != names.end() ||
               std::find(names.begin(), names.end(), g.external) != names.end()) {
      return Fail(fmt::format("groups {}: a role group with a tag isn't expressible by IP",
                              FormatList(names)));
    } else {
      std::vector<std::vector<std::string>> lists;
      for (const auto& n : names) lists.push_back(Members(n));
      auto both = Intersect(lists);
      peers.insert(peers.end(), both.begin(), both.end());
    }
    return Ok();
  };
  // The fields add up: each one that is set contributes its peers. A peer named twice does no
  // harm, since Grant merges both into the same key.
  if (r.host == "any") peers.push_back("org");
  if (!r.group.empty()) KORVEL_TRY(resolve({r.group}));
  if (!r.groups.empty()) KORVEL_TRY(resolve(r.groups));
  if (!r.cidr.empty()) peers.push_back(r.cidr == org.v4_prefix ? "org" : "cidr:" + r.cidr);
  return peers;
}

Status Read::V0Access(const Device& d, Access* out) const {
  for (auto [dir, rules] :
       {std::pair<std::string, const std::vector<Rule>*>{"inbound", &d.firewall.inbound},
        {"outbound", &d.firewall.outbound}}) {
    for (size_t i = 0; i < rules->size(); ++i) {
      const Rule& rule = (*rules)[i];
      if (!Applies(rule.local_cidr, d.addr)) continue;
      auto peers = V0Peers(rule);
      // One rule that cannot be expressed fails the whole device; the text names it by direction
      // and zero-based position, as in "firewall.inbound[2]".
      if (!peers)
        return Fail(fmt::format("{} firewall.{}[{}]: {}", d.v4, dir, i, peers.error().text()));
      int lo = rule.port.any ? 1 : rule.port.lo, hi = rule.port.any ? 65535 : rule.port.hi;
      out->Grant(dir, *peers, rule.proto, lo, hi);
    }
  }
  return Ok();
}

// A missing reservation or one under another hostname is never clean, because Diff puts that word
// in reservation in place of the state.
bool DeviceDiff::Clean() const {
  return zone_ok && (reservation == "open" || reservation == "claimed") && v0_only.empty() &&
         korvel_only.empty();
}

Result<PolicyDiff> Read::Diff(const core::ReservationRenderSet& renders, const Probe& probe) const {
  PolicyDiff out;
  std::map<IPAddr, const core::ReservationRender*> byAddr;
  for (const auto& r : renders.reservations) byAddr[r.v4] = &r;
  std::set<IPAddr> matched;
  for (const auto& d : Migrating()) {
    DeviceDiff dd;
    dd.v4 = d.v4, dd.hostname = d.hostname, dd.v0_zone = d.zone, dd.want_zone = Zone(d);
    dd.reservation = "missing";
    Access v0, korvel;
    KORVEL_TRY(V0Access(d, &v0));
    if (auto it = byAddr.find(d.addr); it != byAddr.end()) {
      const auto& r = *it->second;
      // Marked so that the later pass over the reservations is left with the probe's and the extra
      // ones.
      matched.insert(d.addr);
      dd.reservation = r.state;
      dd.korvel_zone = r.zone;
      // This replaces the state, which makes the device count as unexpected, but its access is
      // still compared.
      if (core::FoldHostname(d.hostname) != r.hostname) dd.reservation = "other-hostname";
      KORVEL_TRY(KorvelAccess(renders.members, r, &korvel));
    }
    dd.zone_ok = dd.korvel_zone == dd.want_zone;
    dd.v0_only = v0.Minus(korvel);
    dd.korvel_only = korvel.Minus(v0);
    if (!dd.Clean()) ++out.unexpected;
    out.devices.push_back(std::move(dd));
  }
  ProbeResult pr;
  pr.hostname = core::FoldHostname(probe.hostname);
  pr.v4 = probe.v4.valid() ? probe.v4.String() : "";
  pr.reservation = "missing";
  Access want, got;
  want.Grant("inbound", {"org"}, "icmp", 1, 65535);
  want.Grant("inbound", {"org"}, "tcp", probe.port, probe.port);
  for (const auto& r : renders.reservations) {
    if (matched.contains(r.v4)) continue;
    if (probe.v4.valid() && r.v4 == probe.v4) {
      pr.reservation = r.hostname != pr.hostname ? "other-hostname" : r.state;
      KORVEL_TRY(KorvelAccess(renders.members, r, &got));
    } else {
      out.extra_reservations.push_back(fmt::format("{} {}", r.v4.String(), r.hostname));
      ++out.unexpected;
    }
  }
  // Subtracting an empty Access turns the whole table into sorted tuples.
  for (auto& t : got.Minus(Access{}))
    if (t.direction == "inbound") pr.expected.push_back(std::move(t));
  pr.missing = want.Minus(got);
  // Without a usable probe address the result is replaced by "gone" and adds nothing to the
  // unexpected count, whatever was found missing above.
  if (!probe.v4.valid() || probe.v4.IsUnspecified()) {
    pr = ProbeResult{"", "", "gone", {}, {}};
  } else if (!pr.missing.empty() || (pr.reservation != "open" && pr.reservation != "claimed")) {
    ++out.unexpected;
  }
  out.probe = std::move(pr);
  out.clean = out.unexpected == 0;
  return out;
}

Result<ReachMap> Read::Reach() const {
  ReachMap out;
  out.format = "korvel-reach-map/1";
  std::map<std::string, std::vector<const Device*>> members;  // zones ascending
  // Kept in a local for the whole function, because members holds pointers into it.
  auto migrating = Migrating();
  for (const auto& d : migrating) {
    out.devices[d.v4] = Zone(d);
    members[Zone(d)].push_back(&d);
  }
  int number = 0;
  for (const auto& d : migrating) {
    std::vector<int64_t> tcp;
    for (const auto& rp : d.resource_ports)
      if (rp.proto == "tcp") tcp.push_back(rp.port);
    if (tcp.empty()) continue;
    // Only devices with a TCP resource port use up a number, so the names run without gaps in the
    // order of migrating.
    std::string name = fmt::format("resource-{}", ++number);
    Access a;
    KORVEL_TRY(V0Access(d, &a));
    for (const auto& [zone, list] : members) {
      for (int64_t p : tcp) {
        auto peers = a.PeersOn("inbound", "tcp", int(p));
        // A device is reached through "org", its own address or a prefix that contains it. Peers
        // such as "tech" and "external" are not resolved to devices, so they alone make no device
        // reach the port.
        auto reaches = [&](const Device* m) {
          for (const auto& peer : peers) {
            if (peer == "org" || peer == m->v4) return true;
            if (peer.starts_with("cidr:"))
              if (auto pre = IPPrefix::Parse(std::string_view(peer).substr(5));
                  pre && pre->Contains(m->addr))
                return true;
          }
          return false;
        };
        bool any = false, all = true;
        for (const Device* m : list) {
          // The resource's own device is left out of the check. If its zone holds no other device,
          // any stays false and the zone gets no entry, although all is still true.
          if (m->v4 == d.v4) continue;
          any = true;
          all = all && reaches(m);
        }
        if (any && all) out.zones[zone].push_back({d.v4, p, name});
      }
    }
  }
  return out;
}

void PolicyDiff::AfterWindow(const std::vector<ProbeRuleRow>& rows) {
  constexpr std::string_view kProbe = "cutover-probe";
  for (const auto& r : rows) {
    auto has = [&](const std::vector<std::string>& l) {
      return std::find(l.begin(), l.end(), kProbe) != l.end();
    };
    // The id needs only the prefix, so "cutover-probe-in" matches, while a group must have exactly
    // that name. A row that matches in several ways is listed and counted once.
    if (r.id.starts_with(kProbe) || has(r.to_groups) || has(r.from_groups)) {
      probe_leftover.push_back(r.id);
      ++unexpected;
    }
  }
  // Worked out again from the total, so differences Diff already counted keep the result unclean
  // even when no probe rule is left.
  clean = unexpected == 0;
}

}  // namespace korvel::v0read
