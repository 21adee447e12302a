// Peer networks (tun.peer_networks): the overlay networks that peers of
// foreign CAs (partner orgs in the pool) may use. Our own CAs are those that
// signed our own certificate; a peer of any other CA that is not trusted by
// pki.unsafe_networks_trusted_cas keeps only the certificate networks whose
// address lies inside a peer network. This file holds the parts every
// holder shares: the parsing, the lookup set, our own CAs, the split of a
// peer's networks and the limiter of its warnings. Pure functions, except
// the limiter, whose members are safe from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "base/mutex.h"
#include "base/timefmt.h"
#include "dadaze/engine/config.h"
#include "dadaze/engine/device.h"

namespace korvel::dadaze::engine {

struct CertState;

// The lookup set of a peer network list: whether an address lies inside any
// of them. Null (no set) when the list is empty; every test then says no.
using PeerSet = std::shared_ptr<const PrefixTable<bool>>;
PeerSet MakePeerSet(const std::vector<IPPrefix>& list);
inline bool InPeerSet(const PrefixTable<bool>* set, IPAddr a) {
  return set != nullptr && set->Contains(a);
}

// Reads tun.peer_networks against our own networks. Unset, null or [] is an
// empty list. Errors, the first one found: "tun.peer_networks is not an
// array"; then per entry, numbered from 1, "entry N in tun.peer_networks"
// followed by "is not a string: V", "failed to parse: E", "has host bits
// set, use P", "is a default route: P" or "overlaps the configured vpn
// networks; peer network: P, network: N" (an IPv4 and an IPv6 prefix never
// overlap). The prefixes in configuration order, duplicates kept.
Result<std::vector<IPPrefix>> ParsePeerNetworks(const Node& root, const std::vector<IPPrefix>& own);

// The first unsafe route (by tun.unsafe_routes' order, from 1) whose address
// lies inside a peer network: "entry N.route in tun.unsafe_routes is
// contained within tun.peer_networks; route: R, peer network: P". Only the
// route's address is tested: a wider route that holds a peer network passes
// unless both begin at the same address.
Status CheckUnsafeRoutesOutsidePeerNetworks(const std::vector<Route>& unsafe,
                                            const std::vector<IPPrefix>& peers);

// The route of a peer network: installed on the adapter, no gateways.
Route PeerRoute(const IPPrefix& p);

// Our own CAs: the issuer of our certificate of version 1, then of version
// 2, where held, empty and repeated ones skipped. The engine holds one
// certificate, of either version, so the list has at most one entry.
std::vector<std::string> OwnIssuers(const CertState& cs);

// A peer certificate's networks after the split: those kept, and those
// dropped because their address lies outside every peer network. Both in
// certificate order; the prefix length of a kept network is not looked at.
struct PeerSplit {
  std::vector<IPPrefix> kept, dropped;
};
PeerSplit SplitPeerNetworks(const std::vector<IPPrefix>& networks, const PrefixTable<bool>& peers);

// At most one warning per certificate fingerprint per 10 minutes. The map is
// bounded: at 1,024 entries it is cut to at most 512 fresh ones.
class ScopeLogLimiter {
 public:
  static constexpr auto kWindow = std::chrono::minutes(10);
  static constexpr size_t kLimit = 1024, kKeep = 512;
  // True iff a warning for fingerprint may be logged at now (recorded then).
  bool Allow(const std::string& fingerprint, Time now);
  size_t size() const;

 private:
  mutable Mutex mu_;
  std::unique_ptr<std::unordered_map<std::string, Time>> seen_
      GUARDED_BY(mu_);  // made on first use
};

// A YAML value in the form of the configuration's messages: a scalar as
// written, a list as "[a b]", a map as "map[k:v]".
std::string ValueText(const Node& n);
// A list in the form of the log's fields: "[a b c]", "[]" when empty.
std::string ListText(const std::vector<std::string>& l);
std::string ListText(const std::vector<IPPrefix>& l);
std::string ListText(const std::vector<IPAddr>& l);

// True iff the value is a text: a quoted scalar, or an unquoted one that
// YAML would not read as a number, a boolean or null.
bool IsText(const Node& n);

}  // namespace korvel::dadaze::engine
