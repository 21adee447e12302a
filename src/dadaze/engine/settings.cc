/*
 * Turns the configuration tree into checked value structs for the adapter, the listener, the
 * lighthouse and the remaining engine settings. Each public reader looks its keys up, fills in
 * defaults and fails with a message naming the key, so a caller gets either a complete value or an
 * error, never a half-read one. Routes pass through a chain of their own: the two route lists and
 * the peer networks are parsed separately, checked against the certificate's networks and each
 * other, then joined in a fixed order. The readers keep no state between calls, but reading the
 * lighthouse section may block on name lookups.
 */
#include "dadaze/engine/settings.h"

#include <fmt/format.h>
#include <netdb.h>

#include <algorithm>
#include <cstring>

namespace korvel::dadaze::engine {
namespace {

// Answers for a single address through the lookup table; whole prefixes are tested against
// cs.networks instead, since a prefix may begin inside a network and still reach beyond it.
bool InsideOwn(const CertState& cs, IPAddr a) { return cs.own_networks.Contains(a); }

Result<IPPrefix> ReadPrefix(const Node* n, const std::string& key) {
  std::string s = KORVEL_TRY(ReadString(n, key));
  if (s.empty()) return Fail(key + " is missing");
  Result<IPPrefix> p = IPPrefix::Parse(s);
  if (!p) return Fail(fmt::format("{}: {} isn't a network", key, Quote(s)));
  return p->Masked();
}

Result<IPAddr> ReadAddr(const Node* n, const std::string& key) {
  std::string s = KORVEL_TRY(ReadString(n, key));
  Result<IPAddr> a = IPAddr::Parse(s);
  if (!a) return Fail(fmt::format("{}: {} isn't an address", key, Quote(s)));
  return a->Unmap();
}

// Accepts two shapes, a single address or a list of {gateway, weight} maps, and gives both back as
// a list. On success the list holds at least one gateway, each inside the certificate's networks
// and with a weight of at least 1.
Result<std::vector<Gateway>> ReadVia(const Node* via, const std::string& key, const CertState& cs) {
  std::vector<Gateway> out;
  auto check = [&](const IPAddr& g) -> Status {
    if (!InsideOwn(cs, g))
      return Fail(
          fmt::format("{}: gateway {} isn't inside the certificate's networks", key, g.String()));
    return Ok();
  };
  // Tested before the shapes, so that a missing or null via is reported as missing and not as
  // having the wrong type.
  if (via == nullptr || via->IsNull()) return Fail(key + " is missing");
  if (via->IsScalar()) {
    IPAddr g = KORVEL_TRY(ReadAddr(via, key));
    KORVEL_TRY(check(g));
    // A lone gateway gets weight 1, the same as a list entry that names no weight.
    out.push_back({g, 1});
    return out;
  }
  if (!via->IsSequence()) return Fail(key + " isn't an address or a list of gateways");
  for (size_t i = 0; i < via->items.size(); ++i) {
    const Node& e = via->items[i];
    // Gateways are numbered from 0 while route entries are numbered from 1: the second gateway of
    // the first unsafe route is reported as "tun.unsafe_routes entry 1.via[1]".
    const std::string where = fmt::format("{}[{}]", key, i);
    if (!e.IsMap()) return Fail(where + " isn't a map of gateway and weight");
    IPAddr g = KORVEL_TRY(ReadAddr(e.Get("gateway"), where + ".gateway"));
    KORVEL_TRY(check(g));
    const int64_t w = KORVEL_TRY(ReadInt(e.Get("weight"), where + ".weight", 1));
    if (w < 1) return Fail(where + ".weight must be at least 1");
    out.push_back({g, static_cast<int>(w)});
  }
  // An empty list passes the loop without an error, and without this test the route would be
  // accepted with nowhere to send its packets.
  if (out.empty()) return Fail(key + " holds no gateway");
  return out;
}

// Zero is let through as "not set" and its meaning is left to the caller: a route keeps it,
// ReadTunDevice replaces it with 1300. Other values must lie in 576 to 65535, so 575 fails and 576
// passes. The test runs on 64 bits, before the value is narrowed.
Result<int> ReadMTU(const Node* n, const std::string& key, int def) {
  const int64_t v = KORVEL_TRY(ReadInt(n, key, def));
  if (v != 0 && (v < 576 || v > 65535)) return Fail(fmt::format("{} {} is out of range", key, v));
  return static_cast<int>(v);
}

// Every address of host:port; a name is resolved now.
Result<std::vector<AddrPort>> Resolve(const std::string& text, const std::string& key) {
  // A literal address with a port is taken as it is, so only names reach the resolver, which can
  // block the calling thread.
  if (Result<AddrPort> ap = AddrPort::Parse(text)) return std::vector<AddrPort>{*ap};
  // Splits at the last colon, so "host.example:4242" gives "host.example" and "4242". A colon at
  // position 0 means there is no host, which is refused here.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0)
    return Fail(fmt::format("{}: {} isn't host:port", key, Quote(text)));
  const std::string host = text.substr(0, colon), port = text.substr(colon + 1);
  addrinfo hints{};
  // Naming one socket type keeps getaddrinfo from returning each address once per type. The
  // numeric flag below makes a service name in place of a port number an error.
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return Fail(fmt::format("{}: {}: {}", key, Quote(text), ::gai_strerror(rc)));
  std::vector<AddrPort> out;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    sockaddr_storage ss{};
    // The result's own length is copied because ai_addr points to a structure whose size depends
    // on the family; sockaddr_storage is large enough for either IP family, and the rest stays
    // zero.
    std::memcpy(&ss, a->ai_addr, a->ai_addrlen);
    AddrPort ap = AddrPort::FromSockaddr(ss);
    // Keeps the resolver's order and drops repeats. Entries that give no valid address are skipped
    // without an error, so the list may be shorter than the resolver's.
    if (ap.valid() && std::find(out.begin(), out.end(), ap) == out.end()) out.push_back(ap);
  }
  ::freeaddrinfo(res);
  return out;
}

}  // namespace

namespace {

// A missing or null list means no routes and is no error. The first bad entry fails the whole
// list, so the routes before it are not applied alone.
Result<std::vector<Route>> ReadRoutes(const Node* tun, const CertState& cs) {
  std::vector<Route> out;
  const Node* routes = tun ? tun->Get("routes") : nullptr;
  if (routes == nullptr || routes->IsNull()) return out;
  if (!routes->IsSequence()) return Fail("tun.routes isn't a list");
  for (size_t i = 0; i < routes->items.size(); ++i) {
    const Node& e = routes->items[i];
    const std::string where = fmt::format("tun.routes entry {}", i + 1);
    if (!e.IsMap()) return Fail(where + " isn't a map");
    Route r;
    r.Cidr = KORVEL_TRY(ReadPrefix(e.Get("route"), where + ".route"));
    r.MTU = KORVEL_TRY(ReadMTU(e.Get("mtu"), where + ".mtu", 0));
    if (!std::any_of(cs.networks.begin(), cs.networks.end(),
                     [&](const IPPrefix& n) { return n.Masked().ContainsPrefix(r.Cidr); }))
      return Fail(fmt::format("{}: route {} isn't inside the certificate's networks", where,
                              r.Cidr.String()));
    out.push_back(std::move(r));
  }
  return out;
}

// Differs from ReadRoutes in that its prefixes must lie outside the certificate's networks and
// each needs a gateway inside them, as the gateway is the peer that carries the traffic on.
Result<std::vector<Route>> ReadUnsafeRoutes(const Node* tun, const CertState& cs) {
  std::vector<Route> out;
  const Node* routes = tun ? tun->Get("unsafe_routes") : nullptr;
  if (routes == nullptr || routes->IsNull()) return out;
  if (!routes->IsSequence()) return Fail("tun.unsafe_routes isn't a list");
  for (size_t i = 0; i < routes->items.size(); ++i) {
    const Node& e = routes->items[i];
    const std::string where = fmt::format("tun.unsafe_routes entry {}", i + 1);
    if (!e.IsMap()) return Fail(where + " isn't a map");
    Route r;
    r.Cidr = KORVEL_TRY(ReadPrefix(e.Get("route"), where + ".route"));
    if (std::any_of(cs.networks.begin(), cs.networks.end(),
                    [&](const IPPrefix& n) { return n.Overlaps(r.Cidr); }))
      return Fail(
          fmt::format("{}: route {} overlaps the certificate's networks", where, r.Cidr.String()));
    r.Via = KORVEL_TRY(ReadVia(e.Get("via"), where + ".via", cs));
    r.MTU = KORVEL_TRY(ReadMTU(e.Get("mtu"), where + ".mtu", 0));
    const int64_t metric = KORVEL_TRY(ReadInt(e.Get("metric"), where + ".metric", 0));
    if (metric < 0 || metric > 0xffffffffll) return Fail(where + ".metric is out of range");
    r.Metric = static_cast<int>(metric);
    r.Install = KORVEL_TRY(ReadBool(e.Get("install"), where + ".install", true));
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

// Passing null for before forces the computation. When it is given and none of the three keys
// changed, the result has recomputed false and no routes, so a caller must look at recomputed
// before taking an empty list to mean that the routes are gone.
Result<AdapterRoutes> GetAllRoutesFromConfig(const Node& root, const CertState& cs,
                                             const Node* before) {
  AdapterRoutes out;
  if (before != nullptr &&
      !Changed(*before, root, {"tun.routes", "tun.unsafe_routes", "tun.peer_networks"}))
    return out;
  const Node* tun = root.Get("tun");
  if (tun != nullptr && !tun->IsNull() && !tun->IsMap()) return Fail("tun isn't a map");
  Result<std::vector<Route>> routes = ReadRoutes(tun, cs);
  if (!routes) return Fail(Error::Prefix("Could not parse tun.routes", routes.error()));
  // Peer networks are parsed before the unsafe routes, so when both are faulty the peer networks'
  // error is the one reported. Both must be in hand for the check of one against the other below.
  Result<std::vector<IPPrefix>> peers = ParsePeerNetworks(root, cs.networks);
  if (!peers) return Fail(Error::Prefix("Could not parse tun.peer_networks", peers.error()));
  Result<std::vector<Route>> unsafe = ReadUnsafeRoutes(tun, cs);
  if (!unsafe) return Fail(Error::Prefix("Could not parse tun.unsafe_routes", unsafe.error()));
  if (Status st = CheckUnsafeRoutesOutsidePeerNetworks(*unsafe, *peers); !st)
    return Fail(Error::Prefix("Could not parse tun.unsafe_routes", st.error()));
  // Set only after every part has parsed and passed its checks; the failures above return an error
  // and no partial list.
  out.recomputed = true;
  out.routes = std::move(*routes);
  for (Route& r : *unsafe) out.routes.push_back(std::move(r));
  for (const IPPrefix& p : *peers) out.routes.push_back(PeerRoute(p));
  return out;
}

// Reads the device keys first, so their errors win over route errors. Null for before means the
// routes are always worked out in full.
Result<TunSettings> ReadTun(const Node& root, const CertState& cs) {
  TunSettings t = KORVEL_TRY(ReadTunDevice(root));
  t.routes = KORVEL_TRY(GetAllRoutesFromConfig(root, cs, nullptr)).routes;
  return t;
}

Result<TunSettings> ReadTunDevice(const Node& root) {
  // Stands in for an absent section, so the lookups below need no null test and every key falls to
  // its default. It is static and never changed, so calls can share it.
  static const Node kEmpty;
  const Node* tun = root.Get("tun");
  if (tun == nullptr) tun = &kEmpty;
  if (!tun->IsNull() && !tun->IsMap()) return Fail("tun isn't a map");
  TunSettings t;
  t.disabled = KORVEL_TRY(ReadBool(tun->Get("disabled"), "tun.disabled", false));
  t.dev = KORVEL_TRY(ReadString(tun->Get("dev"), "tun.dev", "dadaze1"));
  t.mtu = KORVEL_TRY(ReadMTU(tun->Get("mtu"), "tun.mtu", 1300));
  // An explicit 0 means the default here, so a TunSettings from this reader never has an MTU of 0.
  if (t.mtu == 0) t.mtu = 1300;
  // The Windows adapter's keys; nothing here uses them.
  (void)KORVEL_TRY(ReadString(tun->Get("network_category"), "tun.network_category", "private"));
  (void)KORVEL_TRY(ReadBool(tun->Get("windows_bypass_wdf"), "tun.windows_bypass_wdf", true));
  return t;
}

Result<ListenSettings> ReadListen(const Node& root) {
  const Node* l = root.Get("listen");
  ListenSettings s;
  s.host = KORVEL_TRY(ReadString(l ? l->Get("host") : nullptr, "listen.host", "[::]"));
  // Port 0 is both the default and an accepted value; only numbers outside 0 to 65535 are refused,
  // before the narrowing to int.
  const int64_t port = KORVEL_TRY(ReadInt(l ? l->Get("port") : nullptr, "listen.port", 0));
  if (port < 0 || port > 65535) return Fail(fmt::format("listen.port {} isn't a port", port));
  s.port = static_cast<int>(port);
  // The Windows listener's key; nothing here uses it.
  (void)KORVEL_TRY(
      ReadBool(l ? l->Get("windows_bypass_wdf") : nullptr, "listen.windows_bypass_wdf", true));
  return s;
}

// The pointer tells whether a prefix matched and the value behind it what that prefix says, so a
// match that says false is final. Only an address with no match falls to its family's default,
// which is decided separately for IPv4 and IPv6.
bool AllowList::Allow(IPAddr a) const {
  if (const bool* v = table_.Lookup(a)) return *v;
  return a.Is4() ? !deny_other_v4_ : !deny_other_v6_;
}

// The first matching pattern in list order decides, unlike the address table, where the longest
// prefix does. The whole name must match: "eth" doesn't cover eth0, while "eth.*" does.
bool AllowList::AllowName(const std::string& name) const {
  for (const auto& [re, allow] : names_)
    if (std::regex_match(name, re)) return allow;
  return !deny_other_names_;
}

// One pass fills the table and notes, for each family, whether it saw a prefix at all and whether
// one said false; the defaults follow from these afterwards. An absent list gives the default
// AllowList, which allows everything.
Result<AllowList> ReadAllowList(const Node* n, std::string_view key, bool interfaces) {
  AllowList l;
  if (n == nullptr || n->IsNull()) return l;
  if (!n->IsMap()) return Fail(fmt::format("{} isn't a map", key));
  bool any4 = false, any6 = false, deny4 = false, deny6 = false;
  for (const auto& [k, v] : n->entries) {
    const std::string where = fmt::format("{}.{}", key, k);
    // When interfaces is false, as for the remote list, the key isn't special and goes on to the
    // prefix parser, which refuses it as not being a network.
    if (interfaces && k == "interfaces") {
      if (!v.IsMap()) return Fail(where + " isn't a map");
      bool deny = false;
      for (const auto& [pattern, allow] : v.entries) {
        const bool a = KORVEL_TRY(ReadBool(&allow, where + "." + pattern, true));
        // std::regex reports a bad pattern by throwing; it is caught here so that a configuration
        // mistake comes back as an ordinary error.
        try {
          l.names_.emplace_back(std::regex(pattern), a);
        } catch (const std::regex_error&) {
          return Fail(fmt::format("{}: {} isn't a valid pattern", where, Quote(pattern)));
        }
        deny = deny || !a;
      }
      // An empty map must not deny every interface, hence the first test. With {"eth.*": true}
      // other names are denied; adding {"docker.*": false} makes other names allowed again.
      l.deny_other_names_ = !v.entries.empty() && !deny;
      continue;
    }
    Result<IPPrefix> p = IPPrefix::Parse(k);
    if (!p) return Fail(fmt::format("{}: {} isn't a network", key, Quote(k)));
    const bool a = KORVEL_TRY(ReadBool(&v, where, true));
    l.table_.Insert(p->Masked(), a);
    // References to the flags of the entry's own family, so that an IPv6 entry can't alter the
    // default for IPv4.
    bool& any = p->Addr().Is4() ? any4 : any6;
    bool& deny = p->Addr().Is4() ? deny4 : deny6;
    any = true;
    deny = deny || !a;
  }
  l.deny_other_v4_ = any4 && !deny4;
  l.deny_other_v6_ = any6 && !deny6;
  return l;
}

// The order matters: am_lighthouse decides whether hosts are used, and the static map must be
// filled before hosts are checked against it. Addresses outside the overlay only draw a warning
// and are kept, while malformed ones fail the reader.
Result<LighthouseSettings> ReadLighthouse(const Node& root, const CertState& cs,
                                          const PrefixTable<bool>* peers, const Logger& log) {
  auto in_overlay = [&](IPAddr a) { return InsideOwn(cs, a) || InPeerSet(peers, a); };
  static const Node kEmpty;
  const Node* lh = root.Get("lighthouse");
  if (lh == nullptr) lh = &kEmpty;
  if (!lh->IsNull() && !lh->IsMap()) return Fail("lighthouse isn't a map");
  LighthouseSettings s;
  s.am_lighthouse =
      KORVEL_TRY(ReadBool(lh->Get("am_lighthouse"), "lighthouse.am_lighthouse", false));
  s.interval = KORVEL_TRY(
      ReadDuration(lh->Get("interval"), "lighthouse.interval", std::chrono::seconds(10)));
  // Zero and negative intervals are refused, so whoever uses this value can count on it being
  // positive.
  if (s.interval <= Duration::zero()) return Fail("lighthouse.interval must be positive");
  s.remote_allow = KORVEL_TRY(
      ReadAllowList(lh->Get("remote_allow_list"), "lighthouse.remote_allow_list", false));
  s.local_allow =
      KORVEL_TRY(ReadAllowList(lh->Get("local_allow_list"), "lighthouse.local_allow_list", true));
  for (const std::string& a :
       KORVEL_TRY(ReadStrings(lh->Get("advertise_addrs"), "lighthouse.advertise_addrs"))) {
    std::vector<AddrPort> got = KORVEL_TRY(Resolve(a, "lighthouse.advertise_addrs"));
    for (const AddrPort& ap : got) {
      // Advertised addresses are where peers send the tunnel's own datagrams, so one inside the
      // overlay could be reached only through the tunnel it is meant to set up. It is dropped, and
      // the others of the same name are kept.
      if (in_overlay(ap.ip)) {
        log.Warn("lighthouse.advertise_addrs: an address inside the overlay is ignored",
                 {{"addr", ap.String()}});
        continue;
      }
      s.advertise.push_back(ap);
    }
  }

  if (const Node* m = root.Get("static_host_map"); m != nullptr && !m->IsNull()) {
    if (!m->IsMap()) return Fail("static_host_map isn't a map");
    for (const auto& [k, v] : m->entries) {
      const std::string where = "static_host_map." + k;
      Result<IPAddr> vpn = IPAddr::Parse(k);
      if (!vpn) return Fail(fmt::format("static_host_map: {} isn't an address", Quote(k)));
      if (!in_overlay(vpn->Unmap()))
        log.Warn("static_host_map: an address outside our networks; traffic to it will not work",
                 {{"vpnAddr", vpn->String()}});
      std::vector<AddrPort>& list = s.static_map[vpn->Unmap()];
      for (const std::string& u : KORVEL_TRY(ReadStrings(&v, where))) {
        std::vector<AddrPort> got = KORVEL_TRY(Resolve(u, where));
        list.insert(list.end(), got.begin(), got.end());
      }
    }
  }
  for (const std::string& h : KORVEL_TRY(ReadStrings(lh->Get("hosts"), "lighthouse.hosts"))) {
    Result<IPAddr> a = IPAddr::Parse(h);
    if (!a) return Fail(fmt::format("lighthouse.hosts: {} isn't an address", Quote(h)));
    // Comes after the parse, so a malformed host fails the reader even on a lighthouse, where
    // well-formed ones are merely skipped.
    if (s.am_lighthouse) {
      log.Warn("lighthouse.hosts is ignored on a lighthouse", {{"vpnAddr", h}});
      continue;
    }
    if (!in_overlay(a->Unmap()))
      log.Warn("lighthouse.hosts: an address outside our networks; traffic to it will not work",
               {{"vpnAddr", h}});
    // Compares the unmapped address, the form in which static_map stores its keys; a host written
    // in mapped form still finds its entry.
    if (!s.static_map.contains(a->Unmap()))
      return Fail(fmt::format("lighthouse.hosts: {} has no entry in static_host_map", h));
    s.hosts.push_back(a->Unmap());
  }
  return s;
}

// Looks keys up by their full dotted path and gives each a default, so a tree with none of these
// sections yields the defaults of Settings. The first bad value ends the reading with its error.
Result<Settings> ReadSettings(const Node& root, const CertState& cs) {
  Settings s;
  s.punch = KORVEL_TRY(ReadBool(root.At("punchy.punch"), "punchy.punch", false));
  s.respond = KORVEL_TRY(ReadBool(root.At("punchy.respond"), "punchy.respond", false));
  s.punch_delay =
      KORVEL_TRY(ReadDuration(root.At("punchy.delay"), "punchy.delay", std::chrono::seconds(1)));
  s.am_relay = KORVEL_TRY(ReadBool(root.At("relay.am_relay"), "relay.am_relay", false));
  s.use_relays = KORVEL_TRY(ReadBool(root.At("relay.use_relays"), "relay.use_relays", true));
  for (const std::string& r : KORVEL_TRY(ReadStrings(root.At("relay.relays"), "relay.relays"))) {
    Result<IPAddr> a = IPAddr::Parse(r);
    if (!a) return Fail(fmt::format("relay.relays: {} isn't an address", Quote(r)));
    if (cs.IsOwnAddr(a->Unmap())) continue;  // a relay lists itself in the org's list
    s.relays.push_back(a->Unmap());
  }
  s.try_interval =
      KORVEL_TRY(ReadDuration(root.At("handshakes.try_interval"), "handshakes.try_interval",
                              std::chrono::milliseconds(100)));
  if (s.try_interval <= Duration::zero()) return Fail("handshakes.try_interval must be positive");
  const int64_t retries =
      KORVEL_TRY(ReadInt(root.At("handshakes.retries"), "handshakes.retries", 10));
  // Checked on the 64-bit value, which also makes the narrowing to int below lossless.
  if (retries < 1 || retries > 1000) return Fail("handshakes.retries must be from 1 to 1000");
  s.retries = static_cast<int>(retries);
  s.alive = KORVEL_TRY(ReadDuration(root.At("timers.connection_alive_interval"),
                                    "timers.connection_alive_interval", std::chrono::seconds(5)));
  s.pending_deletion =
      KORVEL_TRY(ReadDuration(root.At("timers.pending_deletion_interval"),
                              "timers.pending_deletion_interval", std::chrono::seconds(10)));
  // Both timers share one test and one message, which doesn't say which of the two was not
  // positive.
  if (s.alive <= Duration::zero() || s.pending_deletion <= Duration::zero())
    return Fail("timers: intervals must be positive");
  s.message_metrics =
      KORVEL_TRY(ReadBool(root.At("stats.message_metrics"), "stats.message_metrics", false));
  const std::string level =
      KORVEL_TRY(ReadString(root.At("logging.level"), "logging.level", "info"));
  // An unknown level name fails the whole reader and doesn't fall back to info; info applies only
  // when the key is absent.
  s.level = KORVEL_TRY(ParseLevel(level));
  return s;
}

}  // namespace korvel::dadaze::engine
