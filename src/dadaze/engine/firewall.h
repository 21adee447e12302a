// The engine's firewall (configuration section firewall): the outbound and
// inbound rule tables, connection tracking that admits the replies of an
// admitted packet, and the verdict on every overlay packet. A Firewall is
// immutable once built; a reload builds a new one under the next ruleset
// version that shares the old one's connection table, whose entries are
// re-checked against the new rules at their next packet. Verdicts run on
// the packet threads at once: they read the firewall and take only the
// connection table's mutex, and allocate nothing except a node for a new
// connection.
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
#include "dadaze/engine/config.h"
#include "dadaze/engine/logger.h"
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
};
// Reads an IPv4 or IPv6 packet's addresses, protocol and ports (through
// IPv6 extension headers); incoming says whether the destination is local.
// False for bytes that are not one.
bool ParsePacket(std::span<const uint8_t> pkt, bool incoming, Packet& out);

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

enum class Verdict : uint8_t { kPass, kNoRule, kLocalAddr, kRemoteAddr };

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
  bool Matches(const Packet& p, const PeerCert& c, bool local_any,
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
  bool Matches(const Packet& p, bool incoming, bool icmp, const PeerCert& c, bool local_any,
               const PrefixTable<bool>& own) const;
};

class FirewallTable {
 public:
  PortMap AnyProto, TCP, UDP, ICMP;
  bool Match(const Packet& p, bool incoming, const PeerCert& c, bool local_any,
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
  mutable std::mutex mu_;
  std::unordered_map<Key, Entry, Hash> table_;
};

class Firewall {
 public:
  // Builds the firewall of the tree's firewall section for our certificate
  // state; conntrack is the table to share (a fresh one when null), and
  // version the previous firewall's ruleset version.
  static Result<std::unique_ptr<Firewall>> Build(const Node& root, const CertState& cs,
                                                 std::shared_ptr<Conntrack> conntrack,
                                                 uint16_t previous_version);

  // The verdict on one packet for peer; a pass records the connection.
  Verdict Drop(const Packet& p, bool incoming, const FirewallPeer& peer, int64_t now) const;

  uint16_t rules_version() const { return version_; }
  const std::shared_ptr<Conntrack>& conntrack() const { return conntrack_; }

 private:
  Firewall() = default;
  bool InConns(const Packet& p, bool incoming, const PeerCert& c, int64_t now) const;
  int64_t Timeout(uint8_t proto) const;

  FirewallTable inbound_, outbound_;
  bool local_any_ = false;      // default_local_cidr_any
  PrefixTable<bool> own_;       // our overlay networks
  PrefixTable<bool> routable_;  // our overlay and unsafe networks
  int64_t tcp_timeout_ = 0, udp_timeout_ = 0, default_timeout_ = 0;
  uint16_t version_ = 0;
  std::shared_ptr<Conntrack> conntrack_;
};

}  // namespace korvel::dadaze::engine
