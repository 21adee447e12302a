/*
 * Turns the firewall section of the configuration into rule tables, reads raw IP packets into
 * Packet values and gives a verdict on them. Build runs ReadTable, AddRule and PortEntry for the
 * outbound and inbound lists, filing a rule by protocol, port and CA so that matching can follow
 * the same path down. Drop first checks both addresses, then asks InConns for a tracked
 * connection, and walks the rules only if there is none. An admitted packet leaves an entry in the
 * Conntrack table, which is shared between firewalls and guarded by its mutex. The ruleset version
 * stamped on an entry tells a later firewall to check it again.
 */
#include "dadaze/engine/firewall.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/gotext.h"
#include "dadaze/engine/metrics.h"

namespace korvel::dadaze::engine {
namespace {

// Looked up once: the registry takes a lock.
Metric& ConntrackGauge() {
  // The gauge is moved by differences and not set to a size, so with several tables alive it shows
  // their sum.
  static Metric& m = Gauge(metric::kConntrack);
  return m;
}

// Subset test: the peer must hold every wanted group, so want {ops, db} fails against have {ops}.
// An empty want is true.
bool GroupsHeld(const std::vector<std::string>& want, const std::vector<std::string>& have) {
  for (const std::string& g : want)
    if (std::find(have.begin(), have.end(), g) == have.end()) return false;
  return true;
}

// Rules can only admit, so their order doesn't change the verdict and the first match ends the
// search. An empty list admits nothing.
bool MatchList(const std::vector<FirewallRule>& rules, const Packet& p, const PeerCert& c,
               bool local_any, const PrefixTable<bool>& own) {
  for (const FirewallRule& r : rules)
    if (r.Matches(p, c, local_any, own)) return true;
  return false;
}

std::string RuleName(std::string_view table, size_t n) {
  return fmt::format("firewall.{} rule #{}", table, n);
}

// "any", a port, "lo-hi" or "fragment" into the map's entry for it.
Result<CAEntry*> PortEntry(PortMap& m, const Node* port, const std::string& where) {
  if (port == nullptr || !port->IsScalar()) return Fail(where + ": port is missing");
  const std::string& s = port->scalar;
  // A lone "0" means any port here, while "0-0" goes on to become a range that holds just port 0.
  if (s == "any" || s == "0") return &m.any_port;
  if (s == "fragment") return &m.fragment;
  auto num = [&](std::string_view t) -> std::optional<uint16_t> {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // from_chars stops at the first character that isn't a digit, so the end check is what refuses
    // "80x". It also refuses "80-90-100", whose second half "90-100" stops at the dash. An empty
    // half, as in "80-", fails too.
    if (ec != std::errc() || end != t.data() + t.size() || t.empty() || v > 65535)
      return std::nullopt;
    return static_cast<uint16_t>(v);
  };
  uint16_t lo, hi;
  if (size_t dash = s.find('-'); dash != std::string::npos) {
    auto a = num(std::string_view(s).substr(0, dash)),
         b = num(std::string_view(s).substr(dash + 1));
    // Equal bounds are fine: "80-80" gives the same entry as "80".
    if (!a || !b || *a > *b)
      return Fail(fmt::format("{}: port range {} isn't valid", where, Quote(s)));
    lo = *a;
    hi = *b;
  } else {
    auto a = num(s);
    if (!a)
      return Fail(
          fmt::format("{}: port {} isn't a number, a range, any or fragment", where, Quote(s)));
    lo = hi = *a;
  }
  // The full range is filed as any_port, which is also consulted for later fragments and for ICMP;
  // a range entry would miss both.
  if (lo == 0 && hi == 65535) return &m.any_port;
  // Only identical bounds share an entry. Overlapping ranges stay apart, and PortMap::Matches
  // tries each one that holds the port.
  for (PortMap::Range& r : m.ranges)
    if (r.lo == lo && r.hi == hi) return &r.entry;
  // Growing the vector may move its elements, so the returned pointer holds only until the next
  // PortEntry call on this map. AddRule files its rule before that.
  m.ranges.push_back(PortMap::Range{lo, hi, {}});
  return &m.ranges.back().entry;
}

// The result has three states: unset for a missing key, an invalid prefix for "any", and a real
// network otherwise. AddRule and FirewallRule::Matches rely on telling them apart.
Result<std::optional<IPPrefix>> ReadCIDR(const Node* n, const std::string& where,
                                         std::string_view key) {
  if (n == nullptr || n->IsNull()) return std::optional<IPPrefix>();
  std::string s = KORVEL_TRY(ReadString(n, where + "." + std::string(key)));
  if (s == "any") return std::optional<IPPrefix>(IPPrefix());
  Result<IPPrefix> p = IPPrefix::Parse(s);
  if (!p) return Fail(fmt::format("{}: {} {} isn't a network", where, key, Quote(s)));
  return std::optional<IPPrefix>(p->Masked());
}

Status AddRule(FirewallTable& t, const Node& e, const std::string& where) {
  if (!e.IsMap()) return Fail(where + ": not a map");
  const std::string proto = KORVEL_TRY(ReadString(e.Get("proto"), where + ".proto", "any"));
  PortMap* m = nullptr;
  if (proto == "any") {
    m = &t.AnyProto;
  } else if (proto == "tcp") {
    m = &t.TCP;
  } else if (proto == "udp") {
    m = &t.UDP;
  } else if (proto == "icmp") {
    m = &t.ICMP;
  } else {
    return Fail(fmt::format("{}: proto {} isn't any, tcp, udp or icmp", where, Quote(proto)));
  }
  FirewallRule r;
  r.host = KORVEL_TRY(ReadString(e.Get("host"), where + ".host"));
  std::vector<std::string> groups = KORVEL_TRY(ReadStrings(e.Get("groups"), where + ".groups"));
  const std::string group = KORVEL_TRY(ReadString(e.Get("group"), where + ".group"));
  // A single group joins the list, so it is required along with the others. "any" adds no demand
  // but still counts as a given criterion below.
  if (!group.empty() && group != "any") groups.push_back(group);
  r.groups = std::move(groups);
  std::optional<IPPrefix> cidr = KORVEL_TRY(ReadCIDR(e.Get("cidr"), where, "cidr"));
  std::optional<IPPrefix> local = KORVEL_TRY(ReadCIDR(e.Get("local_cidr"), where, "local_cidr"));
  const std::string ca_sha = KORVEL_TRY(ReadString(e.Get("ca_sha"), where + ".ca_sha"));
  const std::string ca_name = KORVEL_TRY(ReadString(e.Get("ca_name"), where + ".ca_name"));
  // This must run before "any" is cleared from host. A rule with host "any" states its intent and
  // is accepted; one with nothing but a port and proto is refused.
  if (r.host.empty() && r.groups.empty() && !cidr && !local && ca_sha.empty() && ca_name.empty() &&
      group != "any")
    return Fail(where +
                ": at least one of host, group, groups, cidr, local_cidr, ca_sha or "
                "ca_name must be given");
  if (r.host == "any") r.host.clear();
  // For the remote side "any" is the same as no test, so it is left unset, and Matches can use
  // cidr without asking whether it is valid.
  if (cidr && cidr->valid()) r.cidr = cidr;
  // Here the invalid prefix is kept: unset means our own overlay networks, while "any" lifts that
  // limit.
  r.local_cidr = local;
  CAEntry* entry = KORVEL_TRY(PortEntry(*m, e.Get("port"), where));
  // A rule is filed in one place. When both CA keys are given, ca_sha decides.
  if (!ca_sha.empty()) {
    entry->ca_shas[ca_sha].push_back(std::move(r));
  } else if (!ca_name.empty()) {
    entry->ca_names[ca_name].push_back(std::move(r));
  } else {
    entry->any.push_back(std::move(r));
  }
  return Ok();
}

Result<FirewallTable> ReadTable(const Node* list, std::string_view name) {
  FirewallTable t;
  // A missing list gives an empty table, which admits nothing. RuleName counts from 1, so the
  // first bad item of inbound is reported as "firewall.inbound rule #1".
  if (list == nullptr || list->IsNull()) return t;
  if (!list->IsSequence()) return Fail(fmt::format("firewall.{} isn't a list", name));
  for (size_t i = 0; i < list->items.size(); ++i)
    KORVEL_TRY(AddRule(t, list->items[i], RuleName(name, i + 1)));
  return t;
}

// Reads a 16-bit field in network byte order: bytes 0x01 0xBB give 443. The caller must have
// checked that two bytes are there.
uint16_t Port(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Addresses and ports are kept as local and remote, not source and destination, so a packet and
// its reply give the same key. Later fragments and protocols without ports have zero in both port
// fields and share one entry per address pair and protocol.
Conntrack::Key KeyOf(const Packet& p) {
  return {p.local.As16(), p.remote.As16(), p.local_port, p.remote_port, p.proto};
}

}  // namespace

// The output is filled in only after the headers are read, but the final port check can still fail
// once the addresses are set. Use out only when the result is true.
bool ParsePacket(std::span<const uint8_t> pkt, bool incoming, Packet& out) {
  if (pkt.empty()) return false;
  IPAddr src, dst;
  size_t l4 = 0;
  uint8_t proto = 0;
  bool frag = false;
  const int version = pkt[0] >> 4;
  if (version == 4) {
    if (pkt.size() < 20) return false;
    // The header length counts 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes, the
    // least allowed.
    const size_t ihl = static_cast<size_t>(pkt[0] & 0x0f) * 4;
    if (ihl < 20 || pkt.size() < ihl) return false;
    proto = pkt[9];
    // The mask keeps the 13-bit offset and drops the flags. A first fragment (0x2000, more to
    // follow) has offset 0 and still carries its ports, so it isn't marked.
    frag = (Port(pkt.data() + 6) & 0x1fff) != 0;
    src = IPAddr::V4({pkt[12], pkt[13], pkt[14], pkt[15]});
    dst = IPAddr::V4({pkt[16], pkt[17], pkt[18], pkt[19]});
    l4 = ihl;
  } else if (version == 6) {
    if (pkt.size() < 40) return false;
    std::array<uint8_t, 16> s, d;
    std::memcpy(s.data(), pkt.data() + 8, 16);
    std::memcpy(d.data(), pkt.data() + 24, 16);
    src = IPAddr::V6(s);
    dst = IPAddr::V6(d);
    proto = pkt[6];
    l4 = 40;
    // Extension headers: hop-by-hop, routing, fragment, destination, AH.
    for (int hops = 0; hops < 8; ++hops) {
      // The length byte counts 8-byte units beyond the first, so 1 means 16 bytes. The loop reads
      // at most eight headers; if another follows, proto keeps that header's number and no
      // protocol map but AnyProto can match it.
      if (proto == 0 || proto == 43 || proto == 60) {
        // The previous header's length may have pushed l4 past the end of the packet, so the size
        // is checked again before each read.
        if (pkt.size() < l4 + 8) return false;
        proto = pkt[l4];
        l4 += (size_t{pkt[l4 + 1]} + 1) * 8;
      } else if (proto == 44) {
        if (pkt.size() < l4 + 8) return false;
        // The offset is the upper 13 bits. The low bits hold the more-fragments flag, so 0x0001 is
        // a first fragment and its ports are read.
        if ((Port(pkt.data() + l4 + 2) >> 3) != 0) frag = true;
        proto = pkt[l4];
        l4 += 8;
      } else if (proto == 51) {
        if (pkt.size() < l4 + 8) return false;
        proto = pkt[l4];
        // This header counts 4-byte units less two: a length of 4 means (4 + 2) * 4 = 24 bytes.
        l4 += (size_t{pkt[l4 + 1]} + 2) * 4;
      } else {
        break;
      }
    }
  } else {
    return false;
  }
  out.local = incoming ? dst : src;
  out.remote = incoming ? src : dst;
  out.proto = proto;
  out.fragment = frag;
  out.local_port = out.remote_port = 0;
  if (!frag && (proto == kProtoTCP || proto == kProtoUDP)) {
    // Both ports sit in the first four bytes of TCP and UDP, so no more of the header is needed.
    if (pkt.size() < l4 + 4) return false;
    const uint16_t sport = Port(pkt.data() + l4), dport = Port(pkt.data() + l4 + 2);
    out.local_port = incoming ? dport : sport;
    out.remote_port = incoming ? sport : dport;
  }
  return true;
}

std::string PacketText(const Packet& p) {
  return fmt::format(
      "{{local: {}, remote: {}, localPort: {}, remotePort: {}, proto: {}, fragment: {}}}",
      p.local.String(), p.remote.String(), p.local_port, p.remote_port, p.proto, p.fragment);
}

bool FirewallRule::Matches(const Packet& p, const PeerCert& c, bool local_any,
                           const PrefixTable<bool>& own) const {
  // An invalid prefix accepts every local address and a valid one must hold it. With none set, the
  // address must be in our overlay networks unless local_any is true.
  if (local_cidr) {
    if (local_cidr->valid() && !local_cidr->Contains(p.local)) return false;
  } else if (!local_any && !own.Contains(p.local)) {
    return false;
  }
  if (!host.empty() && host != c.cert.Name()) return false;
  if (!groups.empty() && !GroupsHeld(groups, c.cert.Groups())) return false;
  if (cidr && !cidr->Contains(p.remote)) return false;
  return true;
}

bool CAEntry::Matches(const Packet& p, const PeerCert& c, bool no_ca, bool local_any,
                      const PrefixTable<bool>& own) const {
  // no_ca closes just this list. Rules that name the peer's CA, by fingerprint or by name, are
  // tried either way.
  if (no_ca && MatchList(any, p, c, local_any, own)) return true;
  if (auto it = ca_shas.find(c.issuer);
      it != ca_shas.end() && MatchList(it->second, p, c, local_any, own))
    return true;
  if (auto it = ca_names.find(c.ca_name);
      it != ca_names.end() && MatchList(it->second, p, c, local_any, own))
    return true;
  return false;
}

// For ICMP only any_port is consulted, since there is no port to compare. A later fragment goes to
// the fragment entry instead of the ranges, and both fall back to any_port.
bool PortMap::Matches(const Packet& p, bool incoming, bool icmp, const PeerCert& c, bool no_ca,
                      bool local_any, const PrefixTable<bool>& own) const {
  if (!icmp) {
    if (p.fragment) {
      if (fragment.Matches(p, c, no_ca, local_any, own)) return true;
    } else {
      // This is the packet's destination port in both directions: the local one coming in, the
      // remote one going out.
      const uint16_t port = incoming ? p.local_port : p.remote_port;
      for (const Range& r : ranges)
        if (port >= r.lo && port <= r.hi && r.entry.Matches(p, c, no_ca, local_any, own))
          return true;
    }
  }
  return any_port.Matches(p, c, no_ca, local_any, own);
}

bool FirewallTable::MatchScoped(const Packet& p, bool incoming, const PeerCert& c, bool no_ca,
                                bool local_any, const PrefixTable<bool>& own) const {
  // Protocols other than ICMP, TCP and UDP can be admitted only by this map.
  if (AnyProto.Matches(p, incoming, false, c, no_ca, local_any, own)) return true;
  switch (p.proto) {
    case kProtoICMP:
    case kProtoICMPv6:
      return ICMP.Matches(p, incoming, true, c, no_ca, local_any, own);
    case kProtoTCP:
      return TCP.Matches(p, incoming, false, c, no_ca, local_any, own);
    case kProtoUDP:
      return UDP.Matches(p, incoming, false, c, no_ca, local_any, own);
    default:
      return false;
  }
}

Conntrack::Conntrack() { table_.reserve(1024); }

// Takes this table's remaining entries off the gauge, which outlives it. No lock is needed once
// the last owner is gone.
Conntrack::~Conntrack() { ConntrackGauge().Add(-static_cast<int64_t>(table_.size())); }

size_t Conntrack::Hash::operator()(const Key& k) const {
  // FNV-1a over the fields; the table is keyed by peers that cannot choose
  // the bucket (they do not know the seed-free layout's hash any better
  // than any other), and its size is bounded by the tunnels.
  uint64_t h = 1469598103934665603ull;
  auto mix = [&](const uint8_t* b, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
  };
  mix(k.local.data(), 16);
  mix(k.remote.data(), 16);
  // The fields are hashed one by one and not as the raw struct, whose padding bytes could differ
  // between equal keys.
  const uint8_t rest[5] = {
      static_cast<uint8_t>(k.local_port >> 8), static_cast<uint8_t>(k.local_port),
      static_cast<uint8_t>(k.remote_port >> 8), static_cast<uint8_t>(k.remote_port), k.proto};
  mix(rest, 5);
  return h;
}

size_t Conntrack::size() const {
  MutexLock lock(mu_);
  return table_.size();
}

// Holds the mutex for the whole scan, so verdicts that need the table wait. An entry whose expires
// equals now is kept, the same limit InConns uses.
void Conntrack::Purge(int64_t now) {
  MutexLock lock(mu_);
  int64_t gone = 0;
  for (auto it = table_.begin(); it != table_.end();) {
    if (it->second.expires < now) {
      it = table_.erase(it);
      ++gone;
    } else {
      ++it;
    }
  }
  ConntrackGauge().Add(-gone);
}

std::string_view VerdictText(Verdict v) {
  switch (v) {
    case Verdict::kPass:
      return "";
    case Verdict::kRemoteAddr:
      return "remote address is not in remote certificate networks";
    case Verdict::kRemoteNotHandled:
      return "remote address is not within a network that we handle";
    case Verdict::kUnknownNetwork:
      return "unknown network type";
    case Verdict::kLocalAddr:
      return "local address is not in list of handled local addresses";
    case Verdict::kNoRule:
      return "no matching rule in firewall table";
    case Verdict::kNoRuleNamingCA:
      return "no matching rule naming the peer's CA; rules without ca_sha or ca_name only match "
             "our own CAs";
  }
  return "";
}

Result<std::unique_ptr<Firewall>> Firewall::Build(const Node& root, const CertState& cs,
                                                  std::shared_ptr<Conntrack> conntrack,
                                                  uint16_t previous_version, const Logger& log) {
  const Node* fw = root.Get("firewall");
  // Stands in for a missing section so that the lookups below need no null checks. Both tables are
  // then empty and admit nothing.
  static const Node kEmpty;
  if (fw == nullptr) fw = &kEmpty;
  if (!fw->IsNull() && !fw->IsMap()) return Fail("firewall isn't a map");
  // The constructor is private, so std::make_unique can't be used.
  std::unique_ptr<Firewall> f(new Firewall);
  f->log_ = log;
  Result<std::vector<IPPrefix>> peers = ParsePeerNetworks(root, cs.networks);
  if (!peers) return Fail(Error::Prefix("Could not parse tun.peer_networks", peers.error()));
  const Node* requires_ca = fw->Get("peer_requires_ca");
  if (!peers->empty()) {
    f->peer_networks_ = MakePeerSet(*peers);
    log.Info("tun.peer_networks enabled", {{"peerNetworks", ListText(*peers)}});
    f->own_cas_ = OwnIssuers(cs);
    // Read here only when there are peer networks. Otherwise the member stays false, and
    // NoCARulesApply lets rules without a CA match every peer.
    f->peer_requires_ca_ = KORVEL_TRY(ReadBool(requires_ca, "firewall.peer_requires_ca", true));
    if (f->peer_requires_ca_) {
      log.Info(
          "firewall.peer_requires_ca enabled: inbound rules without ca_sha or ca_name only match "
          "our own CAs",
          {{"ownCAs", ListText(f->own_cas_)}});
    } else {
      log.Warn(
          "firewall.peer_requires_ca is false: inbound rules without ca_sha or ca_name also match "
          "peers of every trusted CA");
    }
  } else if (requires_ca != nullptr && !requires_ca->IsNull()) {
    // Control sets the key true for every machine, peer networks or not: at
    // its default it is no news. Turned off, it is worth a warning that the
    // off changes nothing.
    const bool on = KORVEL_TRY(ReadBool(requires_ca, "firewall.peer_requires_ca", true));
    constexpr std::string_view kNoEffect =
        "firewall.peer_requires_ca has no effect without tun.peer_networks";
    if (on)
      log.Debug(kNoEffect);
    else
      log.Warn(kNoEffect);
  }
  f->outbound_ = KORVEL_TRY(ReadTable(fw->Get("outbound"), "outbound"));
  f->inbound_ = KORVEL_TRY(ReadTable(fw->Get("inbound"), "inbound"));
  f->local_any_ = KORVEL_TRY(
      ReadBool(fw->Get("default_local_cidr_any"), "firewall.default_local_cidr_any", false));
  const Node* ct = fw->Get("conntrack");
  auto timeout = [&](std::string_view key, Duration def) -> Result<int64_t> {
    const std::string name = fmt::format("firewall.conntrack.{}", key);
    Duration d = KORVEL_TRY(ReadDuration(ct ? ct->Get(key) : nullptr, name, def));
    // A zero timeout would let an entry lapse as soon as the clock moved on.
    if (d <= Duration::zero()) return Fail(name + " must be positive");
    return static_cast<int64_t>(d.count());
  };
  f->tcp_timeout_ = KORVEL_TRY(timeout("tcp_timeout", std::chrono::minutes(12)));
  f->udp_timeout_ = KORVEL_TRY(timeout("udp_timeout", std::chrono::minutes(3)));
  f->default_timeout_ = KORVEL_TRY(timeout("default_timeout", std::chrono::minutes(10)));
  for (const IPPrefix& p : cs.networks) {
    f->own_.Insert(p, true);
    f->routable_.Insert(p, true);
  }
  for (const IPPrefix& p : cs.unsafe) f->routable_.Insert(p, true);
  // Versions are compared only for being different, so the wrap from 65535 to 0 still marks the
  // shared table's entries for a new check.
  f->version_ = static_cast<uint16_t>(previous_version + 1);
  f->conntrack_ = conntrack ? std::move(conntrack) : std::make_shared<Conntrack>();
  return f;
}

int64_t Firewall::Timeout(uint8_t proto) const {
  if (proto == kProtoTCP) return tcp_timeout_;
  if (proto == kProtoUDP) return udp_timeout_;
  return default_timeout_;
}

// Looks up the remote address only when the answer depends on it. Drop uses this form when the
// network kind hasn't settled the question.
bool Firewall::NoCARulesApply(bool incoming, const PeerCert& c, const Packet& p) const {
  if (!peer_requires_ca_ || !incoming) return true;
  return NoCARulesApply(incoming, c, InPeerSet(peer_networks_.get(), p.remote));
}

bool Firewall::NoCARulesApply(bool incoming, const PeerCert& c, bool remote_in_peer) const {
  if (!peer_requires_ca_ || !incoming) return true;
  // Comes before the CA test: a source in a peer network is refused even if one of our own CAs
  // issued the certificate.
  if (remote_in_peer) return false;
  for (const std::string& ca : own_cas_)
    if (ca == c.issuer) return true;
  return false;
}

// True lets the packet through without a walk of the rules, unless the entry's version is old. A
// lapsed or refused entry is erased and gives false, so Drop then judges the packet as a new
// connection.
bool Firewall::InConns(const Packet& p, const PeerCert& c, int64_t now) const {
  Conntrack& ct = *conntrack_;
  MutexLock lock(ct.mu_);
  auto it = ct.table_.find(KeyOf(p));
  if (it == ct.table_.end()) return false;
  Conntrack::Entry& e = it->second;
  if (e.expires < now) {
    ct.table_.erase(it);
    ConntrackGauge().Add(-1);
    return false;
  }
  if (e.rules_version != version_) {
    // Admitted under older rules: kept only while the current ones, with
    // their CA scoping, would admit its first packet too.
    const FirewallTable& t = e.incoming ? inbound_ : outbound_;
    // Uses the direction of the first packet, not of this one. If we opened a connection to remote
    // port 443, its reply comes in but is checked as outbound, where 443 is the port compared.
    const bool ok =
        t.MatchScoped(p, e.incoming, c, NoCARulesApply(e.incoming, c, p), local_any_, own_);
    // Logged before the erase below, after which e no longer refers to a live entry.
    if (log_.Enabled(Level::kDebug))
      log_.Debug(ok ? "keeping old conntrack entry, does match new ruleset"
                    : "dropping old conntrack entry, does not match new ruleset",
                 {{"fwPacket", PacketText(p)},
                  {"incoming", e.incoming ? "true" : "false"},
                  {"rulesVersion", std::to_string(version_)},
                  {"oldRulesVersion", std::to_string(e.rules_version)}});
    if (!ok) {
      ct.table_.erase(it);
      ConntrackGauge().Add(-1);
      return false;
    }
    // Stamped so that the connection's next packets skip the check until the rules change again.
    e.rules_version = version_;
  }
  // Each packet in either direction restarts the timeout, so only an idle connection lapses.
  e.expires = now + Timeout(p.proto);
  return true;
}

// Returns kPass to admit, despite the name. The address checks come before InConns, so a tracked
// connection doesn't excuse a packet from them.
Verdict Firewall::Drop(const Packet& p, bool incoming, const FirewallPeer& peer,
                       int64_t now) const {
  // The peer may speak only for its own addresses and the unsafe networks
  // honoured for it; an address outside our own networks only inside a
  // peer network of this firewall (so a narrower list stops it at once).
  // Whether the source lies in a peer network is known here for every kind
  // but an unsafe network: our own networks never overlap a peer network.
  bool in_peer = false, in_peer_known = true;
  if (peer.networks == nullptr) {
    if (p.remote != peer.primary) return Verdict::kRemoteAddr;
  } else {
    const NetworkType* kind = peer.networks->Lookup(p.remote);
    if (kind == nullptr) return Verdict::kRemoteAddr;
    switch (*kind) {
      case kNetworkVPN:
        break;
      case kNetworkUnsafe:
        // An unsafe network may or may not lie inside a peer network, so the later call looks the
        // address up in the set.
        in_peer_known = false;
        break;
      case kNetworkVPNPeer:
        if (!InPeerSet(peer_networks_.get(), p.remote)) return Verdict::kRemoteNotHandled;
        in_peer = true;
        break;
      default:
        return Verdict::kUnknownNetwork;
    }
  }
  if (!routable_.Contains(p.local)) return Verdict::kLocalAddr;
  if (InConns(p, *peer.cert, now)) return Verdict::kPass;
  const FirewallTable& t = incoming ? inbound_ : outbound_;
  const bool no_ca = in_peer_known ? NoCARulesApply(incoming, *peer.cert, in_peer)
                                   : NoCARulesApply(incoming, *peer.cert, p);
  // The mutex isn't held while the rules are walked. On a miss the walk may be repeated with no_ca
  // true, just to choose the reason.
  if (!t.MatchScoped(p, incoming, *peer.cert, no_ca, local_any_, own_)) {
    // Told apart from a missing rule: one that names no CA would have matched.
    if (no_ca || !t.MatchScoped(p, incoming, *peer.cert, true, local_any_, own_))
      return Verdict::kNoRule;
    return Verdict::kNoRuleNamingCA;
  }
  Conntrack& ct = *conntrack_;
  MutexLock lock(ct.mu_);
  auto [it, fresh] = ct.table_.try_emplace(KeyOf(p));
  // Another thread may have added the same connection since InConns let go of the lock. The entry
  // is overwritten either way, but the gauge rises only for a fresh one, which keeps it in step
  // with the table.
  it->second = Conntrack::Entry{now + Timeout(p.proto), version_, incoming};
  if (fresh) ConntrackGauge().Add(1);
  return Verdict::kPass;
}

}  // namespace korvel::dadaze::engine
