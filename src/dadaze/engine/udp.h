// One of the engine's UDP sockets: the listener, bound to listen.host and
// listen.port (a dual-stack IPv6 socket unless the host is an IPv4
// address), or a socket connected to one peer endpoint and bound to the
// listener's address and port beside it (ConnectTo). Read by the engine's
// UDP readers one at a time and written by any thread (a send on one
// socket is safe from several threads). Shutdown wakes a reader blocked in
// RecvMany; destroying the value releases its port at once.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"
#include "dadaze/engine/addr.h"

namespace korvel::dadaze::engine {

class UDPConn {
 public:
  UDPConn() = default;
  ~UDPConn();
  UDPConn(const UDPConn&) = delete;
  UDPConn& operator=(const UDPConn&) = delete;

  // Binds host ("" or "::" or "[::]" for every address, else a literal
  // address, brackets allowed) and port (0: a free one). A port another
  // socket holds is refused, as ever: the port is shared only afterwards,
  // with the sockets ConnectTo makes.
  static Result<std::unique_ptr<UDPConn>> Listen(std::string_view host, int port);
  // A socket of this listener's family, buffers and offloads, bound to its
  // address and port and connected to peer: the kernel hands it the
  // datagrams from peer (the listener keeps every other sender's), and its
  // sends skip the route lookup an unconnected send makes each time.
  Result<std::unique_ptr<UDPConn>> ConnectTo(const AddrPort& peer) const;
  // The endpoint a connected socket is connected to (invalid for the
  // listener).
  AddrPort Peer() const { return peer_; }
  // The descriptor, for a wait on several sockets at once.
  int Fd() const { return fd_; }

  // The bound address (with the port the system chose).
  AddrPort Local() const { return local_; }
  // Up to bufs.size() datagrams in one call: waits for the first, then
  // takes what else has arrived. Sizes and senders go to sizes and from;
  // the count, or an error once shut down.
  // With coalescing on (UDP_GRO), one buffer may hold many datagrams of
  // one sender: segs[i] is then the size of each but the last, else 0.
  // Without wait it takes only what has arrived: 0 when nothing has.
  Result<size_t> RecvMany(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                          std::span<AddrPort> from, std::span<size_t> segs = {}, bool wait = true);
  // Sends one datagram; failures (no route, a full buffer) are returned and
  // cost the packet only. A connected socket sends to its peer without an
  // address.
  Status Send(const AddrPort& to, std::span<const uint8_t> b);
  // Sends the datagrams that lie one after the other in b, each seg bytes
  // but the last (which may be shorter), in as few calls as the kernel
  // takes: segmentation (UDP_SEGMENT) where it offers it, else many
  // datagrams a call (sendmmsg). Any thread.
  Status SendSegments(const AddrPort& to, std::span<const uint8_t> b, size_t seg);
  // The most datagrams, and bytes of them, one segmented send takes.
  static constexpr size_t kMaxSegments = 64, kMaxSegmentBytes = 65000;
  // How many datagrams of seg bytes one call sends (at least one).
  static constexpr size_t SegmentsPerSend(size_t seg) {
    return seg == 0 ? 1 : std::max<size_t>(1, std::min(kMaxSegments, kMaxSegmentBytes / seg));
  }
  // Turns segmentation and coalescing off, as on a kernel without them.
  // Before the first read.
  void DisableOffloads();
  bool Segments() const { return gso_.load(std::memory_order_relaxed); }
  // Makes a waiting and every later Recv fail.
  void Shutdown();
  bool IsDown() const { return down_.load(std::memory_order_relaxed); }

 private:
  // The socket address of to (none when to is this socket's peer) and its
  // length; false for an IPv6 address on an IPv4 socket.
  bool Dest(const AddrPort& to, sockaddr_storage& sa, socklen_t& len) const;

  int fd_ = -1;
  bool v6_ = true;
  AddrPort peer_;
  std::atomic<bool> gso_{true};  // off after the kernel refused it once
  bool gro_ = false;
  AddrPort local_;
  std::atomic<bool> down_{false};
};

}  // namespace korvel::dadaze::engine
