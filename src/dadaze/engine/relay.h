// Relays: a host that cannot reach a peer directly reaches it through a
// relay both can reach. A relay (relay.am_relay) keeps a record per relayed
// pair and forwards frames between the pair's tunnels; an end of a relayed
// path keeps a record per path, mapping the relay id of frames arriving to
// the peer behind them and the id its own frames carry. The relay ids are
// chosen by the side that receives frames under them (engine.h, relay
// control). A host is reached through a relay only when that relay is one
// of its relay.relays. Called from the UDP reader and the timer thread;
// one mutex guards the records.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "base/mutex.h"
#include "dadaze/engine/hostmap.h"
#include "dadaze/engine/wire.h"

namespace korvel::dadaze::engine {

class Engine;

class RelayManager {
 public:
  explicit RelayManager(Engine& e) : e_(e) {}

  // The usable relay path to target through relay, if one is set up.
  std::optional<Path> PathTo(IPAddr relay, IPAddr target) const;
  // Asks relay (a host with a tunnel) for a path to target, once.
  void Request(const HostPtr& relay, IPAddr target);
  void OnControl(const HostPtr& from, std::span<const uint8_t> payload);
  // A relayed frame from a tunnel: payload begins with the relay id. buf is
  // the whole received datagram, payload lies inside it at offset 16, and
  // a relay forwards in place.
  void OnFrame(const HostPtr& from, std::span<uint8_t> buf, size_t payload_len);
  // Drops the records of tunnels that are gone.
  void Tick(int64_t now);
  void Clear();

 private:
  struct Forward {  // on a relay: a -> b and back
    IPAddr a, b;
    uint32_t to_a = 0;                // the id a's frames from us carry
    uint32_t to_b = 0;                // the id b's frames from us carry (0 until b answers)
    uint32_t from_a = 0, from_b = 0;  // the ids we receive under
  };
  struct End {  // on a path's end
    IPAddr relay, peer;
    uint32_t send_id = 0;  // 0 until the relay answered
    bool asked = false;
  };
  uint32_t NewId() REQUIRES(mu_);

  Engine& e_;
  mutable Mutex mu_;
  std::map<uint32_t, std::shared_ptr<Forward>> forwards_ GUARDED_BY(mu_);  // by from_a and from_b
  std::map<uint32_t, End> ends_ GUARDED_BY(mu_);  // by the id we receive under
};

}  // namespace korvel::dadaze::engine
