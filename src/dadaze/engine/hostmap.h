// The engine's tunnels. A HostInfo is one tunnel to one peer, from its
// first handshake message to its close; the HostMap finds it by our local
// index (every datagram names it) and, once established, by the peer's
// overlay addresses. The map's lock is a shared mutex that packet threads
// take for reading; a HostInfo's keys sit behind mutexes of its own
// direction (the send side may be used by several threads, the receive
// side by the UDP reader), so the data path never waits on the map's
// writers for long and allocates nothing.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "base/ip.h"
#include "base/mutex.h"
#include "crypto/aead.h"
#include "crypto/secret.h"
#include "dadaze/engine/addr.h"
#include "dadaze/engine/counter_window.h"
#include "dadaze/engine/firewall.h"
#include "dadaze/engine/pki.h"
#include "dadaze/engine/replay.h"
#include "dadaze/engine/turn_order.h"

namespace korvel::dadaze::engine {

// How a datagram reaches a peer: its underlay address, or a relay. A relay
// path names the relay's overlay address and the relay id our frames to it
// carry.
struct Path {
  AddrPort addr;
  bool relayed = false;
  IPAddr relay;
  uint32_t relay_id = 0;
  bool operator==(const Path&) const = default;
};

enum class Stage : uint8_t {
  kInitiating,   // our first message is out; no keys yet
  kUnconfirmed,  // we answered a first message; waiting for the peer's proof
  kEstablished,
  kClosed,
};

class HostInfo {
 public:
  explicit HostInfo(uint32_t local_index) : local_index(local_index) {}
  ~HostInfo() { crypto::Cleanse(tx_secret); }
  HostInfo(const HostInfo&) = delete;
  HostInfo& operator=(const HostInfo&) = delete;

  const uint32_t local_index;
  std::atomic<uint32_t> remote_index{0};
  std::atomic<Stage> stage{Stage::kInitiating};
  bool initiator = false;

  // Fixed once keys are set (before the host is visible to the data path).
  std::vector<IPAddr> vpn_addrs;  // the peer's, primary first
  std::shared_ptr<const PeerCert> cert;
  std::unique_ptr<PrefixTable<NetworkType>> networks;  // null: primary only

  // Send side: the key and the next counter.
  Mutex tx_mu;
  std::optional<crypto::AesGcm> tx GUARDED_BY(tx_mu);
  uint64_t tx_counter GUARDED_BY(tx_mu) = 0;  // the last used
  std::atomic<uint64_t> sent{0};
  // However many threads seal for the tunnel, each flow's datagrams leave
  // in the order read, and none so far behind the others that the peer's
  // replay window has passed it: a datagram's or a run's counters come
  // with a ticket of its lane (the device queue it was read from, which
  // holds its flow; lane 0 for every other sender), taken under tx_mu, and
  // it is sent in the ticket's turn, once the window lets its counters go.
  static constexpr size_t kLanes = 5;
  std::array<TurnOrder, kLanes> lanes;
  CounterWindow window_out{ReplayWindow::kSize / 2};
  // Copies of the send key, each under its own lock, so that threads
  // sealing runs for one tunnel at once (readers of one busy device queue)
  // seal side by side: the counters are taken under tx_mu, in order, and
  // the sealing done outside it. A copy is made from tx_secret when first
  // wanted, so a tunnel that never carries runs has none; tx_secret is
  // fixed once tx_slots_ready is set, with tx.
  static constexpr size_t kSealers = 4;
  struct SealSlot {
    Mutex mu;
    std::optional<crypto::AesGcm> key GUARDED_BY(mu);
  };
  std::array<SealSlot, kSealers> tx_slots;
  std::array<uint8_t, crypto::AesGcm::kKeySize> tx_secret{};
  std::atomic<bool> tx_slots_ready{false};

  // Receive side.
  Mutex rx_mu;
  std::optional<crypto::AesGcm> rx GUARDED_BY(rx_mu);
  ReplayWindow window GUARDED_BY(rx_mu);
  // Copies of the receive key for the UDP readers that open datagrams side
  // by side, the k-th reader's at [k], each used by that reader alone. Set
  // once with rx; rx_copies_ready says they are there.
  static constexpr size_t kOpeners = 4;
  std::vector<crypto::AesGcm> rx_copies;
  std::atomic<bool> rx_copies_ready{false};

  // Where the peer is.
  mutable Mutex path_mu;
  Path path GUARDED_BY(path_mu);

  // Liveness, steady-clock nanoseconds.
  std::atomic<int64_t> created{0};
  std::atomic<int64_t> last_rx{0};
  std::atomic<int64_t> last_tx{0};
  std::atomic<int64_t> test_sent{0};  // 0: no test outstanding

  // The responder's cached second message, resent when the same first
  // message arrives again.
  Bytes msg2;
  std::array<uint8_t, 32> msg1_ephemeral{};

  Path GetPath() const {
    MutexLock l(path_mu);
    return path;
  }
  void SetPath(const Path& p) {
    MutexLock l(path_mu);
    path = p;
  }
  IPAddr Primary() const { return vpn_addrs.empty() ? IPAddr() : vpn_addrs[0]; }
  // Sets the network table from the peer's kept overlay addresses (kind 1
  // inside our own networks, else 2) and, when honoured, its certificate's
  // unsafe networks (kind 3); no table for a single address of ours and no
  // unsafe network.
  void BuildNetworksScoped(const PrefixTable<bool>& own, const std::vector<IPAddr>& addrs,
                           const PeerCert& c, bool honours_unsafe);
  FirewallPeer Peer() const { return {cert.get(), Primary(), networks.get()}; }
};

using HostPtr = std::shared_ptr<HostInfo>;

class HostMap {
 public:
  HostMap() = default;
  ~HostMap();

  // A fresh random index no host holds (never 0).
  uint32_t NewIndex();
  // Registers a host under its local index (pending or not).
  void AddIndex(const HostPtr& h);
  HostPtr ByIndex(uint32_t index) const;
  // The established host of an overlay address, or null.
  HostPtr ByVpn(IPAddr a) const;
  // Makes h the established host of its addresses and of its index (in
  // place of a pending host there): the host it replaces on its addresses,
  // if any, is returned (removed from both maps, stage closed).
  HostPtr Establish(const HostPtr& h);
  // Removes h from both maps and marks it closed; false when it was gone.
  bool Remove(const HostPtr& h);
  // Every host; established only, or every pending one.
  std::vector<HostPtr> Main() const;
  std::vector<HostPtr> Pending() const;
  // The unconfirmed host of an overlay address, if any.
  HostPtr UnconfirmedFor(IPAddr a) const;
  // Drops every host (at stop).
  std::vector<HostPtr> Clear();

 private:
  void GaugeFor(const HostInfo& h, int64_t d) const;

  mutable SharedMutex mu_;
  std::unordered_map<uint32_t, HostPtr> by_index_ GUARDED_BY(mu_);
  std::map<IPAddr, HostPtr> by_vpn_ GUARDED_BY(mu_);
};

}  // namespace korvel::dadaze::engine
