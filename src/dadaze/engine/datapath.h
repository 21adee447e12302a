// The engine's packet path, from a device read to a UDP write and from a
// UDP read to a device write, over the host map, the firewall, the device
// and the socket, in three parts and what they share. The Sender (send.h)
// routes, seals and sends; the Receiver (receive.h) reads the sockets, opens
// and delivers; the DeviceIO (device_io.h) reads the device's queues and
// writes them. Each holds a reference to the DataPath here, which holds
// what every direction shares: each thread's frame, the clock, the
// firewall, the sockets (the listener, and one connected to each peer
// endpoint beside it, udp_sockets.h) and the stop. The engine (engine.h's
// Control) owns the lifecycle: it builds the four, hands them the socket
// and the device, runs the reader loops on threads of its own, swaps the
// firewall on a reload and stops the path before it joins them. The order
// among threads is kept by turn_order.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/mutex.h"
#include "dadaze/engine/firewall.h"
#include "dadaze/engine/udp.h"
#include "dadaze/engine/udp_sockets.h"
#include "dadaze/engine/wire.h"

namespace korvel::dadaze::engine {

class Engine;

// A datagram under construction: the payload goes at kHeadroom, so that a
// data header (16 bytes) and, for a relayed path, a relay frame's header
// and relay id (20 more) fit before it, and the tags after it.
inline constexpr size_t kHeadroom = wire::kHeaderSize * 2 + wire::kRelayIdSize;
inline constexpr size_t kMaxPayload = 65535;
struct Frame {
  uint8_t buf[kHeadroom + kMaxPayload + 2 * wire::kTagSize];
  uint8_t* payload() { return buf + kHeadroom; }
};
// Each thread's own frame for what it sends: the one a FrameScope gives it
// (the engine's threads get theirs allocated before they start), else one
// allocated at its first use.
Frame& ThreadFrame();
// Makes f the calling thread's frame while it lives.
class FrameScope {
 public:
  explicit FrameScope(Frame& f);
  ~FrameScope();
  FrameScope(const FrameScope&) = delete;
  FrameScope& operator=(const FrameScope&) = delete;

 private:
  Frame* const was_;
};

int64_t SteadyNow();

// The cores this process may run on (its affinity: a container's or a
// pinned process's share, not the machine's), at least one.
size_t UsableCores();

// How many device queues a host of cores cores reads: one a core up to
// four, then one every two cores, eight at most. Each queue's reader seals
// and writes its flows' traffic, and its flows' programs and the peer's
// side need cores too: on eight cores, eight streams through four queues
// carried about 1.08 times what they did through eight, at 0.93 of the
// CPU per byte (each queue's reader then takes two flows' segments a
// wake-up); on four cores two queues carried no more than four.
size_t DeviceQueues(size_t cores);

class DataPath {
 public:
  explicit DataPath(Engine& e) : e_(e) {}
  DataPath(const DataPath&) = delete;
  DataPath& operator=(const DataPath&) = delete;

  // The engine whose tunnels, handshakes and settings the parts use.
  Engine& engine() const { return e_; }

  // --- the firewall; any thread reads, the reload thread sets ---
  const Firewall& firewall() const { return *fw_.load(std::memory_order_acquire); }
  // The same, or null before the first one is set (never once the engine
  // exists: it sets one before the listener opens).
  const Firewall* CurrentFirewall() const { return fw_.load(std::memory_order_acquire); }
  void SetFirewall(std::unique_ptr<Firewall> f);

  // --- the sockets ---
  // The listener and the sockets connected beside it: the readers receive
  // there, the senders send (any thread).
  UdpSockets& sockets() { return sockets_; }
  // The engine's thread: a new listener, and the one the UDP reader is to
  // read (null when there is none).
  void SetSocket(std::unique_ptr<UDPConn> c);
  UDPConn* Socket();
  // Makes a reader of the current socket return.
  void ShutdownSocket();
  // Releases the socket and those connected beside it (its port is free
  // at once).
  void ResetSocket();
  // The bound port, 0 without a socket; any thread.
  uint16_t ListenPort() const;
  // Keeps the connected sockets of the endpoints tunnels use (in_use) and
  // gives up the rest; the timer thread's.
  void RetainSockets(const std::vector<AddrPort>& in_use) { sockets_.Retain(in_use); }

  // --- the stop; any thread reads, the engine's thread sets ---
  bool Stopping() const { return stopping_.load(std::memory_order_relaxed); }
  // Sets the stop and shuts the socket down: every loop ends at its next
  // check, a failing device's back-off at once.
  void Stop();
  // Waits out a failing device's back-off (100 ms), or until the stop.
  void BackOff();

 private:
  Engine& e_;
  std::atomic<const Firewall*> fw_{nullptr};
  Mutex fw_mu_;  // the reload thread's; the list only grows
  std::vector<std::unique_ptr<Firewall>> firewalls_ GUARDED_BY(fw_mu_);  // every one, to the end

  UdpSockets sockets_;

  std::atomic<bool> stopping_{false};
  Mutex wait_mu_;
  CondVar wait_cv_;  // ends a failing device's back-off at a stop
};

}  // namespace korvel::dadaze::engine
