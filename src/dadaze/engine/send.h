// The sending side of the packet path: an overlay packet routed to its
// tunnel, its counter taken and sealed, and the datagram sent in its
// tunnel's turn; a large read of the device cut at the tunnel's MTU into
// runs of datagrams for one tunnel, sealed side by side and sent a run per
// system call. The handshake, relay and lighthouse components send through
// its surface from any thread; the device's readers (device_io.h) hand it
// what they read. It owns no thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "dadaze/engine/datapath.h"
#include "dadaze/engine/device.h"
#include "dadaze/engine/flow_run.h"
#include "dadaze/engine/hostmap.h"
#include "dadaze/engine/offload.h"

namespace korvel::dadaze::engine {

// A datagram's or a run's counters on one tunnel, the lane and turn they
// are sent in and their slot in the tunnel's window (see HostInfo's lanes);
// count 0: none were taken.
struct Reservation {
  uint64_t first = 0, ticket = 0, slot = 0;
  uint32_t index = 0;
  size_t count = 0;
  size_t lane = 0;
};

// Room to cut one large read into packets, a thread's own, and what is to
// be sent of them.
struct CutSpace {
  std::vector<uint8_t> batch;
  std::vector<size_t> lens;
  size_t stride = 0;
  // A run of count packets from the first-th for one tunnel and underlay
  // address, or a packet to send through its tunnel's relay (relayed).
  struct Send {
    HostPtr host;
    AddrPort to;
    size_t first = 0, count = 0;
    bool relayed = false;
    Reservation turn;
    size_t sealed = 0;
  };
  std::vector<Send> sends;
  FlowRun run;            // the pieces of one read
  bool relayed = false;   // some send is
  bool reserved = false;  // the runs' counters are taken
  size_t single = 0;      // a lone packet at the frame's payload, this long
  // Empties it for the next read.
  void Clear();
};

// What each of the path's threads holds for its life: its frame (the
// thread's ThreadFrame()), room to cut a read, and room to join packets
// for the device where it joins them. Allocated before the threads start.
struct Room {
  Frame frame;
  CutSpace cs;
  std::unique_ptr<Joiner> joiner;  // or none
};

class Sender {
 public:
  explicit Sender(DataPath& d) : d_(d) {}
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // --- any thread ---
  // Sends a whole datagram (a handshake message) along p.
  void SendRaw(const Path& p, std::span<const uint8_t> datagram);
  // Seals the len payload bytes at f.payload() for h with subtype sub and
  // sends it along h's path; false when it could not go.
  bool SendData(HostInfo& h, uint8_t sub, Frame& f, size_t len);
  // The same for a payload anywhere (copied into the thread's frame).
  bool SendPayload(HostInfo& h, uint8_t sub, std::span<const uint8_t> payload);
  // Writes a data header of subtype sub for h at dg, seals the len bytes
  // after it in place, the tag following them, and sends the datagram to
  // to in its turn; false when it could not be sealed or sent.
  bool SealAndSend(HostInfo& h, uint8_t sub, uint8_t* dg, size_t len, const AddrPort& to);
  // Sends one overlay packet that lies at f.payload() toward its peer (a
  // packet a handshake held back, an echo's reply).
  void Outbound(std::span<uint8_t> pkt, Frame& f);

  // --- the device's readers ---
  // Sends on what one read of a device brought (n bytes at f.payload()):
  // Prepare cuts and routes it into cs, SendPrepared seals and sends it.
  // ReserveRuns, between them, takes the runs' counters at once (a read
  // with a relayed part takes each as it is sent).
  void FromDevice(Frame& f, const VnetHdr& hdr, size_t n, CutSpace& cs);
  void Prepare(Frame& f, const VnetHdr& hdr, size_t n, CutSpace& cs);
  void ReserveRuns(CutSpace& cs);
  void SendPrepared(Frame& f, CutSpace& cs);
  // Routes the n packets cut from one read into cs.sends: packet i lies at
  // cs.batch + i * cs.stride + kHeaderSize, cs.lens[i] bytes, with room for
  // its header before and its tag after; neighbours for one peer make a
  // run, sent in one call.
  void RouteBatch(size_t n, CutSpace& cs);
  // The send lane of the calling thread while one lives: a device queue's
  // readers send in lane q + 1 while they read queue q (any thread that
  // reads it), every other thread in lane 0.
  class LaneScope;

  // --- the engine's thread, while no reader runs ---
  // The device whose unsafe routes are followed (null: none), and the
  // tunnel's MTU, where large reads are cut.
  void SetDevice(const Device* routes, size_t mtu) {
    routes_ = routes;
    mtu_ = mtu;
  }
  size_t mtu() const { return mtu_; }
  // A thread's room; joins: with a joiner.
  std::unique_ptr<Room> NewRoom(bool joins) const;

 private:
  static size_t Lane();
  Engine& e() const { return d_.engine(); }
  // The route and the tunnel of an outbound packet that the firewall
  // lets through, or null (the packet then handled: dropped, or held for
  // a handshake). A packet that continues run's flow goes where the
  // packet before it went.
  HostPtr Route(std::span<uint8_t> pkt, FlowRun* run = nullptr);
  bool SendDirect(const AddrPort& to, std::span<const uint8_t> dg);
  // The seal of a lone datagram at dg (len payload bytes): its counter
  // taken and the datagram sealed under one lock of h's; r is its turn,
  // to be waited for and handed on, sealed or not.
  bool SealLone(HostInfo& h, uint8_t sub, uint8_t* dg, size_t len, Reservation& r);
  Reservation Reserve(HostInfo& h, size_t count);
  Reservation ReserveLocked(HostInfo& h, size_t count) REQUIRES(h.tx_mu);
  // Seals what r counts (datagram i at base + i * stride, lens[i] payload
  // bytes): how many were sealed, the first ones.
  size_t SealReserved(HostInfo& h, const Reservation& r, uint8_t sub, uint8_t* base, size_t stride,
                      const size_t* lens);
  // Every reservation is waited for and handed on, sent or not, or the
  // tunnel's later sends wait for ever.
  void AwaitTurn(HostInfo& h, const Reservation& r);
  void HandOn(HostInfo& h, const Reservation& r);

  DataPath& d_;
  const Device* routes_ = nullptr;  // fixed while the readers run
  size_t mtu_ = 1300;
};

class Sender::LaneScope {
 public:
  explicit LaneScope(size_t q);
  ~LaneScope();
  LaneScope(const LaneScope&) = delete;
  LaneScope& operator=(const LaneScope&) = delete;

 private:
  const size_t was_;
};

}  // namespace korvel::dadaze::engine
