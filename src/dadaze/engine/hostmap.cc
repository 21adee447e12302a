/*
 * Keeps the peers' hosts in two maps under one reader-writer lock: by local index for hosts in any
 * stage, and by overlay address for established tunnels only. A host enters through AddIndex,
 * moves to the address map in Establish, and is closed by Remove, by Clear or by a newer tunnel
 * taking its place. The two gauges follow each host's stage, so they are adjusted before a stage
 * is left and after a new one is set.
 */
#include "dadaze/engine/hostmap.h"

#include <cstring>

#include "base/random.h"
#include "dadaze/engine/metrics.h"

namespace korvel::dadaze::engine {
namespace {

Metric& MainGauge() {
  static Metric& m = Gauge(metric::kHostsMain);
  return m;
}
Metric& PendingGauge() {
  static Metric& m = Gauge(metric::kHostsPending);
  return m;
}

}  // namespace

void HostInfo::BuildNetworksScoped(const PrefixTable<bool>& own, const std::vector<IPAddr>& addrs,
                                   const PeerCert& c, bool honours_unsafe) {
  static const std::vector<IPPrefix> kNone;
  const std::vector<IPPrefix>& unsafe = honours_unsafe ? c.cert.UnsafeNetworks() : kNone;
  if (addrs.size() == 1 && unsafe.empty() && own.Contains(addrs[0])) {
    networks.reset();
    return;
  }
  auto t = std::make_unique<PrefixTable<NetworkType>>();
  // Each address goes in at full length, a /32 for IPv4, so the peer gets its own address and not
  // the network around it.
  for (const IPAddr& a : addrs)
    t->Insert(IPPrefix(a, a.BitLen()), own.Contains(a) ? kNetworkVPN : kNetworkVPNPeer);
  for (const IPPrefix& u : unsafe) t->Insert(u, kNetworkUnsafe);
  networks = std::move(t);
}

HostMap::~HostMap() { (void)Clear(); }

void HostMap::GaugeFor(const HostInfo& h, int64_t d) const {
  if (h.stage.load() == Stage::kEstablished) {
    MainGauge().Add(d);
  } else {
    PendingGauge().Add(d);
  }
}

uint32_t HostMap::NewIndex() {
  for (;;) {
    Bytes r = RandomBytes(4);
    uint32_t v;
    std::memcpy(&v, r.data(), 4);
    if (v == 0) continue;
    ReaderLock lock(mu_);
    // The index is free at this moment but not reserved; it is taken only by AddIndex or
    // Establish.
    if (!by_index_.contains(v)) return v;
  }
}

void HostMap::AddIndex(const HostPtr& h) {
  WriterLock lock(mu_);
  if (by_index_.emplace(h->local_index, h).second) GaugeFor(*h, 1);
}

HostPtr HostMap::ByIndex(uint32_t index) const {
  ReaderLock lock(mu_);
  auto it = by_index_.find(index);
  return it == by_index_.end() ? nullptr : it->second;
}

HostPtr HostMap::ByVpn(IPAddr a) const {
  ReaderLock lock(mu_);
  auto it = by_vpn_.find(a);
  return it == by_vpn_.end() ? nullptr : it->second;
}

// Swaps tunnels under a single writer lock, so no reader finds the address without a tunnel in
// between.
HostPtr HostMap::Establish(const HostPtr& h) {
  WriterLock lock(mu_);
  HostPtr old;
  for (const IPAddr& a : h->vpn_addrs) {
    auto it = by_vpn_.find(a);
    if (it != by_vpn_.end() && it->second != h) {
      old = it->second;
      break;
    }
  }
  if (old) {
    // Clears all of the old host's addresses, including those the new one doesn't have, which
    // would otherwise lead to a closed tunnel.
    for (const IPAddr& a : old->vpn_addrs)
      if (auto it = by_vpn_.find(a); it != by_vpn_.end() && it->second == old) by_vpn_.erase(it);
    if (by_index_.erase(old->local_index) > 0) GaugeFor(*old, -1);
    old->stage = Stage::kClosed;
  }
  // The pending host of the same index (ours, whose handshake this is)
  // gives way to the established one.
  if (auto it = by_index_.find(h->local_index); it != by_index_.end()) {
    GaugeFor(*it->second, -1);
    if (it->second != h) it->second->stage = Stage::kClosed;
  }
  h->stage = Stage::kEstablished;
  by_index_[h->local_index] = h;
  GaugeFor(*h, 1);
  for (const IPAddr& a : h->vpn_addrs) by_vpn_[a] = h;
  return old;
}

bool HostMap::Remove(const HostPtr& h) {
  WriterLock lock(mu_);
  auto it = by_index_.find(h->local_index);
  // An established host can take over the index of its pending one. Comparing the pointer keeps a
  // late removal of the pending host from taking the live tunnel out.
  if (it == by_index_.end() || it->second != h) return false;
  GaugeFor(*h, -1);
  by_index_.erase(it);
  // An unconfirmed host has addresses but isn't in this map, where the same address may belong to
  // a working tunnel that must stay.
  for (const IPAddr& a : h->vpn_addrs)
    if (auto v = by_vpn_.find(a); v != by_vpn_.end() && v->second == h) by_vpn_.erase(v);
  h->stage = Stage::kClosed;
  return true;
}

std::vector<HostPtr> HostMap::Main() const {
  ReaderLock lock(mu_);
  std::vector<HostPtr> out;
  // Walking the index map lists a host once, however many addresses it has.
  for (const auto& [i, h] : by_index_)
    if (h->stage.load() == Stage::kEstablished) out.push_back(h);
  return out;
}

std::vector<HostPtr> HostMap::Pending() const {
  ReaderLock lock(mu_);
  std::vector<HostPtr> out;
  for (const auto& [i, h] : by_index_)
    if (h->stage.load() != Stage::kEstablished) out.push_back(h);
  return out;
}

HostPtr HostMap::UnconfirmedFor(IPAddr a) const {
  ReaderLock lock(mu_);
  for (const auto& [i, h] : by_index_)
    if (h->stage.load() == Stage::kUnconfirmed && !h->vpn_addrs.empty() && h->vpn_addrs[0] == a)
      return h;
  return nullptr;
}

std::vector<HostPtr> HostMap::Clear() {
  WriterLock lock(mu_);
  std::vector<HostPtr> out;
  for (auto& [i, h] : by_index_) {
    GaugeFor(*h, -1);
    h->stage = Stage::kClosed;
    out.push_back(h);
  }
  by_index_.clear();
  by_vpn_.clear();
  return out;
}

}  // namespace korvel::dadaze::engine
