// The handshake manager: our first messages to peers we want a tunnel to
// (retried every handshakes.try_interval, growing by that much each try,
// to every underlay address known and through relays), the answers to
// first messages from peers, and the step that makes a tunnel carry data.
// Packets for a peer wait here (a few per peer) until its tunnel is up.
// Called from the UDP reader (messages), the device reader (Start), the
// timer thread (Tick) and the control thread; one mutex guards its state,
// and it never holds it while sending.
//
// Our answers to first messages wait here for their confirmation, and
// outside datagrams make them, so they are bounded: a first message with a
// new ephemeral key for the same peer address from the same underlay
// address and port (or relay path) takes the place of the older answer; at
// most kAnswersPerSource answers wait for one underlay IP (or relay), and
// at most kMaxAnswers in all. A first message past a bound is refused
// (counted in "handshake_manager.refused") before any key is derived; a
// repeated one (the same ephemeral key) is still answered again.
//
// Every verified peer certificate is scoped to tun.peer_networks before a
// tunnel is made of it: a peer of a foreign CA keeps only the networks
// inside a peer network (the rest are counted in
// "handshake_manager.korvel_peer_networks_dropped" and warned of at most
// once per certificate per 10 minutes), and one left with none is refused.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/ip.h"
#include "base/mutex.h"
#include "crypto/key.h"
#include "dadaze/engine/hostmap.h"
#include "dadaze/engine/metrics.h"
#include "dadaze/engine/peers.h"

namespace korvel::dadaze::engine {

class Engine;

class HandshakeManager {
 public:
  static constexpr size_t kAnswersPerSource = 16;
  static constexpr size_t kMaxAnswers = 1024;

  explicit HandshakeManager(Engine& e);

  // Starts a handshake with the peer of overlay address addr, unless a
  // tunnel or a handshake with it exists (force: even when a tunnel does,
  // to replace it); pkt, when given, waits for the tunnel.
  void Start(IPAddr addr, std::span<const uint8_t> pkt = {}, bool force = false);
  void OnMsg1(std::span<const uint8_t> pkt, const Path& from);
  void OnMsg2(std::span<const uint8_t> pkt, const Path& from);
  // The first authentic packet of a tunnel we answered for.
  void Confirm(const HostPtr& h);
  // A relay path to addr became usable: try it at once.
  void TryNow(IPAddr addr);
  void Tick(int64_t now);
  // Forgets everything (at stop).
  void Clear();

  // The networks of a verified peer certificate the peer may use: all of
  // them for a peer of our own CAs or of a CA trusted for unsafe networks,
  // or without peer networks; else those inside a peer network.
  std::vector<IPPrefix> ScopePeerNetworks(const Path& from, const PeerCert& pc);
  // The responder's checks of a verified first message's certificate: the
  // kept addresses, whether any lies inside our own networks, and whether
  // the handshake may go on.
  struct Validated {
    std::vector<IPAddr> addrs;
    bool any_own = false;
    bool ok = false;
  };
  Validated ValidatePeerCert(const Path& from, const PeerCert& pc);

 private:
  struct Pending {
    HostPtr host;
    crypto::PrivateKey ephemeral;
    Bytes msg1;
    int tries = 0;
    int64_t next = 0;
  };
  // Sends pending's first message everywhere it may reach the peer.
  void Try(IPAddr addr, Pending& p, int64_t now, std::vector<std::pair<Path, Bytes>>& out);
  // Establishes h and sends what waited for it.
  void Finish(const HostPtr& h);
  void Queue(IPAddr addr, std::span<const uint8_t> pkt) REQUIRES(mu_);
  std::vector<Bytes> TakeQueue(const std::vector<IPAddr>& addrs);

  // Why a first message from source can't be answered now (a bound on the
  // answers waiting for confirmation), or null; under mu_.
  const char* AnswersFull(const std::string& source) const REQUIRES(mu_);
  // A new handshake in place of one the wrong host answered.
  void Restart(IPAddr target, int tries);
  // Refuses when one of addrs is ours: "Refusing to handshake with myself".
  bool Myself(const Path& from, const PeerCert& pc, const std::vector<IPPrefix>& kept,
              const std::vector<IPAddr>& addrs);

  Engine& e_;
  Metric& metric_scope_dropped_;
  ScopeLogLimiter scope_log_;
  Mutex mu_;
  std::map<IPAddr, Pending> pending_ GUARDED_BY(mu_);  // by the peer's address
  struct Waiting {
    std::deque<Bytes> packets;
    int64_t since = 0;  // the last packet's arrival
  };
  std::map<IPAddr, Waiting> queued_ GUARDED_BY(mu_);  // packets waiting, by address
  // The first messages answered and not yet confirmed, by their ephemeral
  // key: our index, when, where from (the underlay IP or the relay, then
  // the whole path) and the peer's first address.
  struct Answer {
    uint32_t index = 0;
    int64_t at = 0;
    std::string source, path;
    IPAddr peer;
  };
  std::map<std::array<uint8_t, 32>, Answer> answered_ GUARDED_BY(mu_);
};

}  // namespace korvel::dadaze::engine
