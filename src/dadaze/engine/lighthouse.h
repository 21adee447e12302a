// The lighthouse, both sides of it. As a lighthouse (am_lighthouse) it
// keeps what each host tells about itself (its underlay addresses, the
// address its updates arrive from, its relays), answers queries with it,
// and tells the host asked about to punch toward the asker. As a client it
// sends its own record to every lighthouse each interval, queries them for
// hosts it has to reach, and keeps what they answer (after the remote
// allow list) beside the static host map. A host may only speak for the
// overlay addresses of its own certificate. The overlay, for the
// lighthouse's tests, is our own networks and the peer networks: no address
// inside it is learned or advertised as an underlay address. Called from
// the UDP reader, the timer thread and the reload path; one mutex guards the
// state, settings are swapped whole, the peer network set is swapped
// atomically.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "dadaze/engine/hostmap.h"
#include "dadaze/engine/peers.h"
#include "dadaze/engine/settings.h"
#include "dadaze/engine/wire.h"

namespace korvel::dadaze::engine {

class Engine;

// Tells a new collection error from a repeated one: the first of a text is
// a warning, a repeat debug, and a clean collection makes the next error a
// warning again. Safe from any thread.
class LocalAddrsErrLog {
 public:
  void Log(const Logger& log, const std::optional<Error>& err);

 private:
  std::atomic<std::shared_ptr<const std::string>> last_;
};

class LightHouse {
 public:
  // The local addresses to advertise, given the current local allow list.
  using LocalAddrsFn = std::function<std::vector<IPAddr>(const AllowList&)>;

  LightHouse(Engine& e, LighthouseSettings s, PeerSet peers);

  std::shared_ptr<const LighthouseSettings> Settings() const;
  void SetSettings(LighthouseSettings s);
  // The peer network set (null: none).
  void SetPeerNetworks(PeerSet peers) { peers_.store(std::move(peers)); }
  PeerSet PeerNetworks() const { return peers_.load(); }
  // True iff a lies inside our own networks or a peer network.
  bool InOverlayNetworks(IPAddr a) const;
  // Replaces the collection of local addresses (a test's enumerator).
  void SetLocalAddrsFn(LocalAddrsFn fn);
  // What an update carries besides the relays: the advertise addresses,
  // then each local address outside the overlay with the listen port.
  std::vector<AddrPort> UnderlayToAdvertise() const;
  void LogLocalAddrsErr(const std::optional<Error>& err) { local_err_.Log(e_log(), err); }

  // The underlay addresses known for addr: the static host map's, then the
  // learned ones.
  std::vector<AddrPort> RemotesFor(IPAddr addr) const;
  // The relays addr said it can be reached through.
  std::vector<IPAddr> RelaysFor(IPAddr addr) const;
  bool IsLighthouse(IPAddr addr) const;
  // Asks every lighthouse where addr is (at most once per try interval).
  void Query(IPAddr addr, int64_t now);
  void OnMessage(const HostPtr& from, std::span<const uint8_t> payload);
  // A tunnel came up: a lighthouse gets our record at once.
  void OnTunnel(const HostPtr& h);
  void Tick(int64_t now);
  // Forgets what was learned (at stop).
  void Clear();

 private:
  struct Learned {
    std::vector<AddrPort> underlay;
    std::vector<IPAddr> relays;
    int64_t at = 0;
  };
  wire::HostRecord OwnRecord() const;
  void SendUpdate(const HostPtr& lh);
  void Punch(const wire::HostRecord& r);

  const Logger& e_log() const;

  Engine& e_;
  std::atomic<PeerSet> peers_;
  LocalAddrsErrLog local_err_;
  mutable Mutex mu_;
  LocalAddrsFn local_addrs_fn_ GUARDED_BY(mu_);
  std::shared_ptr<const LighthouseSettings> s_ GUARDED_BY(mu_);
  std::map<IPAddr, Learned> learned_ GUARDED_BY(mu_);  // as a client
  std::map<IPAddr, Learned> served_ GUARDED_BY(mu_);   // as a lighthouse
  std::map<IPAddr, int64_t> queried_ GUARDED_BY(mu_);  // last query per address
  int64_t next_update_ GUARDED_BY(mu_) = 0;
  struct PunchJob {
    int64_t at;
    wire::HostRecord r;
  };
  std::vector<PunchJob> punches_ GUARDED_BY(mu_);
};

}  // namespace korvel::dadaze::engine
