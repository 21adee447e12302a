// The engine's firewall (configuration section firewall): the outbound and
// inbound rule tables, connection tracking that admits the replies of an
// admitted packet, and the verdict on every overlay packet. A Firewall is
// immutable once built; a reload builds a new one under the next ruleset
// version that shares the old one's connection table, whose entries are
// re-checked against the new rules at their next packet. Verdicts run on
// the packet threads at once: they read the firewall and take only the
// connection table's mutex, and allocate nothing except a node for a new
// connection.
//
// With peer networks (tun.peer_networks) the firewall holds their set and
// our own CAs: a peer address outside our own networks passes only inside a
// peer network, and, while firewall.peer_requires_ca is true (its default),
// an inbound rule that names no CA (ca_sha, ca_name) matches only peers of
// our own CAs and never a source inside a peer network.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "base/mutex.h"
#include "dadaze/engine/config.h"
#include "dadaze/engine/logger.h"
#include "dadaze/engine/peers.h"
#include "dadaze/engine/pki.h"

namespace korvel::dadaze::engine {

inline constexpr uint8_t kProtoICMP = 1;
inline constexpr uint8_t kProtoTCP = 6;
inline constexpr uint8_t kProtoUDP = 17;
inline constexpr uint8_t kProtoICMPv6 = 58;

// An overlay packet as the firewall sees it, from this host's side.
struct Packet {
  IPAddr local, remote;
  uint16_t local_port = 0, remote_port = 0;
  uint8_t proto = 0;
  bool fragment = false;  // a fragment after the first: no ports
  bool operator==(const Packet&) const = default;
};
// Reads an IPv4 or IPv6 packet's addresses, protocol and ports (through
// IPv6 extension headers); incoming says whether the destination is local.
// False for bytes that are not one.
bool ParsePacket(std::span<const uint8_t> pkt, bool incoming, Packet& out);
// The packet in log fields ("fwPacket").
std::string PacketText(const Packet& p);

// Kinds of a peer's network table (HostInfo): a peer address inside our own
// networks, one outside them, and an unsafe network the peer routes for.
enum NetworkType : uint8_t { kNetworkVPN = 1, kNetworkVPNPeer = 2, kNetworkUnsafe = 3 };

// The peer a packet comes from or goes to.
struct FirewallPeer {
  const PeerCert* cert = nullptr;
  IPAddr primary;
  // Null: the peer's only valid address is primary.
  const PrefixTable<NetworkType>* networks = nullptr;
};

// A packet's verdict: a pass or why it was dropped.
enum class Verdict : uint8_t {
  kPass,
  kRemoteAddr,        // the source check: not one of the peer's addresses
  kRemoteNotHandled,  // a peer address outside our networks and the peer networks
  kUnknownNetwork,    // a table entry of no known kind
  kLocalAddr,
  kNoRule,
  kNoRuleNamingCA,  // only a rule without a CA would have matched
};
// The drop reason's words ("" for a pass).
std::string_view VerdictText(Verdict v);

// One rule: what it asks of the peer and the local address besides its
// port, protocol and CA. Every criterion given must hold; "any" gives none.
struct FirewallRule {
  std::string host;                 // the peer certificate's name
  std::vector<std::string> groups;  // all of them in the peer certificate
  std::optional<IPPrefix> cidr;     // holds the peer's address
  // Holds the local address; an invalid prefix is any local address.
  // Unset: our own overlay addresses only, unless default_local_cidr_any.
  std::optional<IPPrefix> local_cidr;
  bool Matches(const Packet& p, const PeerCert& c, bool local_any,
               const PrefixTable<bool>& own) const;
};

// Rules of one port by the CA they name.
struct CAEntry {
  std::vector<FirewallRule> any;
  std::map<std::string, std::vector<FirewallRule>, std::less<>> ca_shas, ca_names;
  // no_ca: whether the rules that name no CA may match.
  bool Matches(const Packet& p, const PeerCert& c, bool no_ca, bool local_any,
               const PrefixTable<bool>& own) const;
};

struct PortMap {
  CAEntry any_port;
  CAEntry fragment;
  struct Range {
    uint16_t lo, hi;
    CAEntry entry;
  };
  std::vector<Range> ranges;
  bool Matches(const Packet& p, bool incoming, bool icmp, const PeerCert& c, bool no_ca,
               bool local_any, const PrefixTable<bool>& own) const;
};

class FirewallTable {
 public:
  PortMap AnyProto, TCP, UDP, ICMP;
  // True iff a rule admits p: the any-protocol map, then the protocol's; in
  // each the port's entry, then the any-port one; in an entry the rules
  // without a CA (only when no_ca), then those of the peer's CA by
  // fingerprint, then by name.
  bool MatchScoped(const Packet& p, bool incoming, const PeerCert& c, bool no_ca, bool local_any,
                   const PrefixTable<bool>& own) const;
};

// The connections admitted so far, shared by a firewall and its successors.
class Conntrack {
 public:
  Conntrack();
  ~Conntrack();
  struct Key {
    std::array<uint8_t, 16> local, remote;
    uint16_t local_port, remote_port;
    uint8_t proto;
    bool operator==(const Key&) const = default;
  };
  struct Entry {
    int64_t expires;  // steady-clock nanoseconds
    uint16_t rules_version;
    bool incoming;
  };
  size_t size() const;
  // Drops every entry past its time.
  void Purge(int64_t now);

 private:
  friend class Firewall;
  struct Hash {
    size_t operator()(const Key& k) const;
  };
  mutable Mutex mu_;
  std::unordered_map<Key, Entry, Hash> table_ GUARDED_BY(mu_);
};

class Firewall {
 public:
  // Builds the firewall of the tree's firewall section and tun.peer_networks
  // for our certificate state; conntrack is the table to share (a fresh one
  // when null), and version the previous firewall's ruleset version. A bad
  // tun.peer_networks fails with the context "Could not parse
  // tun.peer_networks". Logs what the peer networks and
  // firewall.peer_requires_ca make of it.
  static Result<std::unique_ptr<Firewall>> Build(const Node& root, const CertState& cs,
                                                 std::shared_ptr<Conntrack> conntrack,
                                                 uint16_t previous_version, const Logger& log);

  // The verdict on one packet for peer; a pass records the connection.
  Verdict Drop(const Packet& p, bool incoming, const FirewallPeer& peer, int64_t now) const;
  // Whether rules that name no CA may match p from or to the peer of c.
  bool NoCARulesApply(bool incoming, const PeerCert& c, const Packet& p) const;

  uint16_t rules_version() const { return version_; }
  const std::shared_ptr<Conntrack>& conntrack() const { return conntrack_; }
  // The peer network set (null without peer networks) and our own CAs.
  const PrefixTable<bool>* PeerNetworks() const { return peer_networks_.get(); }
  bool InPeerNetworks(IPAddr a) const { return InPeerSet(peer_networks_.get(), a); }
  const std::vector<std::string>& own_cas() const { return own_cas_; }
  bool peer_requires_ca() const { return peer_requires_ca_; }

 private:
  Firewall() = default;
  bool InConns(const Packet& p, const PeerCert& c, int64_t now) const;
  // The same, with whether the packet's remote address lies in a peer network.
  bool NoCARulesApply(bool incoming, const PeerCert& c, bool remote_in_peer) const;
  int64_t Timeout(uint8_t proto) const;

  FirewallTable inbound_, outbound_;
  bool local_any_ = false;      // default_local_cidr_any
  PrefixTable<bool> own_;       // our overlay networks
  PrefixTable<bool> routable_;  // our overlay and unsafe networks
  int64_t tcp_timeout_ = 0, udp_timeout_ = 0, default_timeout_ = 0;
  uint16_t version_ = 0;
  std::shared_ptr<Conntrack> conntrack_;
  PeerSet peer_networks_;             // null without peer networks
  std::vector<std::string> own_cas_;  // set only with peer networks
  bool peer_requires_ca_ = false;     // firewall.peer_requires_ca, with peer networks only
  Logger log_ = Logger::Discard();
};

}  // namespace korvel::dadaze::engine
