// The engine's UDP sockets: the listener, and beside it a socket connected
// to each peer endpoint a tunnel talks to, bound to the listener's address
// and port. The kernel hands a connected socket the datagrams from its
// peer, so a send to that peer skips the route lookup of an unconnected
// send and its datagrams are read apart from the listener's; the listener
// keeps every other sender (first messages from unknown endpoints, a peer
// that has just moved). Sends come from any thread; Recv from one thread at
// a time (the UDP reader whose read turn it is); Set and Reset while no
// reader runs.
//
// Order and loss at the changes: a new connected socket is read only once
// the listener has been found empty after it was made, so that what its
// peer sent before, still queued at the listener, is read first; a socket
// no tunnel uses any more leaves the sends at once and is read until empty
// before it is closed. When a peer moves, what the old endpoint's socket
// still holds may be read after the new endpoint's first datagrams: each
// endpoint's in their order, as two network paths would bring them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "dadaze/engine/addr.h"
#include "dadaze/engine/udp.h"

namespace korvel::dadaze::engine {

class UdpSockets {
 public:
  // At most this many connected sockets; the peers past them are served
  // by the listener alone.
  static constexpr size_t kMaxConnected = 256;

  UdpSockets();
  ~UdpSockets();
  UdpSockets(const UdpSockets&) = delete;
  UdpSockets& operator=(const UdpSockets&) = delete;

  // Takes the listener (null: none); every connected socket goes.
  void Set(std::unique_ptr<UDPConn> listener);
  void Reset() { Set(nullptr); }
  // The listener, or null.
  UDPConn* Listener() const;
  // Makes a reader waiting in Recv, and every later Recv, fail.
  void Shutdown();
  // The bound port, 0 without a listener; any thread.
  uint16_t Port() const;

  // Sends through the socket connected to `to`, else the listener; false
  // when there is none or the send failed (the datagrams are lost).
  bool Send(const AddrPort& to, std::span<const uint8_t> dg);
  bool SendSegments(const AddrPort& to, std::span<const uint8_t> b, size_t seg);

  // The next datagrams of any socket, as UDPConn::RecvMany gives them:
  // waits for the first (a bounded wait, then again), fails once the
  // listener is shut down. listener says whether they came through it.
  struct Got {
    size_t count = 0;
    bool listener = false;
  };
  Result<Got> Recv(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                   std::span<AddrPort> from, std::span<size_t> segs);

  // Makes a socket connected to peer unless one is there (a socket given
  // up a moment ago serves again), the limit is reached or the system
  // refused one lately (then the listener serves it, as without one).
  void Connect(const AddrPort& peer);
  // Keeps the connected sockets of these endpoints and gives up the rest.
  void Retain(const std::vector<AddrPort>& in_use);
  // The endpoints with a connected socket that sends go through.
  std::vector<AddrPort> Connected() const;

 private:
  // A socket whose peer's datagrams may still wait at the listener (not
  // read yet), or one that is read (in the wait set).
  enum class State { kHeld, kRead };
  struct Conn {
    std::unique_ptr<UDPConn> sock;
    State state = State::kHeld;
    uint64_t made = 0;  // its number among the sockets made
  };
  // Reads c without waiting; 0 when nothing was there.
  Result<size_t> TryRead(UDPConn& c, std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                         std::span<AddrPort> from, std::span<size_t> segs);
  // The number of the last socket made.
  uint64_t LastMade() const;
  // The listener has been found empty since the sockets up to upto were
  // made: those are read from now.
  void ReleaseHeld(uint64_t upto);
  // A closing socket read empty: out of the wait set, and closed.
  void Close(UDPConn* c);

  const int ep_;  // the wait set: the listener and every socket read
  // The listener is in the wait set (else it is read alone, and no socket
  // is connected beside it). Set by Set, while no reader runs.
  std::atomic<bool> watching_{false};
  mutable SharedMutex mu_;  // shared: a send, a look-up; exclusive: a change
  std::unique_ptr<UDPConn> listener_ GUARDED_BY(mu_);
  std::map<AddrPort, Conn> conns_ GUARDED_BY(mu_);  // in the sends, by peer
  std::vector<Conn> closing_ GUARDED_BY(mu_);       // out of them, read out
  uint64_t made_ GUARDED_BY(mu_) = 0;
  std::atomic<bool> held_{false};         // some socket is held
  std::atomic<bool> closing_any_{false};  // closing_ is not empty
  std::atomic<int64_t> retry_at_{0};      // no new socket before then (steady ns)
  // Recv's own: the socket whose last read filled the batch, read again
  // at once a few times before the wait set is asked.
  UDPConn* hot_ = nullptr;
  int hot_reads_ = 0;
};

}  // namespace korvel::dadaze::engine
