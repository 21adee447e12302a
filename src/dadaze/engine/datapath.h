// The engine's packet path, from a device read to a UDP write and from a
// UDP read to a device write, over the host map, the firewall, the device
// and the socket. The handshake, relay and lighthouse components send
// through the narrow surface at the top; the engine (engine.h's Control)
// owns the lifecycle: it hands the path its socket and device, runs the
// reader loops on threads of its own, swaps the firewall on a reload and
// stops the path before it joins them. Large reads of a device with the
// kernel's offloads are cut at the tunnel's MTU and sent a run per system
// call; a few UDP readers open coalesced datagrams side by side, in the
// buffers they landed in, and hand them on in the order read, joined again
// per flow for the device where they lie (a writer is lent the reader's
// buffers until it wrote them), the firewall judging a run of one flow
// once; the
// thread that wrote to a device queue takes what the kernel answered
// there. The work lies in files by concern: send.cc, receive.cc and
// device_io.cc, with the order kept by turn_order.h and the sockets
// (the listener, and one connected to each peer endpoint beside it) in
// udp_sockets.h.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "dadaze/engine/device.h"
#include "dadaze/engine/firewall.h"
#include "dadaze/engine/flow_hash.h"
#include "dadaze/engine/flow_run.h"
#include "dadaze/engine/hostmap.h"
#include "dadaze/engine/spare_readers.h"
#include "dadaze/engine/standby.h"
#include "dadaze/engine/turn_order.h"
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

  // --- the send surface; any thread ---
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
  // Sends one whole datagram to an underlay address.
  bool SendDirect(const AddrPort& to, std::span<const uint8_t> dg);
  // Handles a datagram that came along path (directly or out of a relay
  // frame); buf may be changed in place.
  void Inbound(std::span<uint8_t> buf, const Path& from);
  // Sends one overlay packet that lies at f.payload() toward its peer (a
  // packet a handshake held back).
  void Outbound(std::span<uint8_t> pkt, Frame& f);

  // --- the firewall; any thread reads, the reload thread sets ---
  const Firewall& firewall() const { return *fw_.load(std::memory_order_acquire); }
  // The same, or null before the first one is set (never once the engine
  // exists: it sets one before the listener opens).
  const Firewall* CurrentFirewall() const { return fw_.load(std::memory_order_acquire); }
  void SetFirewall(std::unique_ptr<Firewall> f);

  // --- the socket and the device; the engine's thread ---
  void SetSocket(std::unique_ptr<UDPConn> c);
  // The socket the UDP reader is to read (null when there is none).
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
  // Set before the readers start and released after they end; mtu is the
  // tunnel's, where large reads are cut.
  void SetDevice(std::unique_ptr<Device> d, int mtu) {
    device_ = std::move(d);
    mtu_ = static_cast<size_t>(mtu);
  }
  Device* device() const { return device_.get(); }
  // A further reader of the device (a queue of its own); before the
  // readers start.
  void AddQueue(std::unique_ptr<Device> q) { queues_.push_back(std::move(q)); }
  // Every device a reader reads: the device, then its queues.
  std::vector<Device*> Readers() const;
  void ResetDevice() {
    writers_.clear();
    turns_.clear();
    queues_.clear();
    device_.reset();
  }

  // --- the reader loops, each on a thread of the engine's ---
  // Before the readers start, after StartWriters: what each of them holds
  // for its life, so that once the engine's start returned they allocate
  // nothing. The UDP readers' serve every rebind.
  void AllocateReaders();
  // After the readers and the writers ended: what they held goes.
  void ReleaseReaders();
  // Reads conn, the listener, and the sockets connected beside it on a few
  // threads (this one and more it starts and joins): they take turns at
  // the sockets, open what each read side by side, each
  // with its own copy of a tunnel's key, and hand it on in the order it was
  // read, so a flow keeps its order and the replay window sees the
  // counters as they came. The further readers join only while the
  // sockets are busy (reads come back full), and stand by while one reader
  // keeps up: each of them costs wake-ups.
  void UDPReader(UDPConn* conn);
  // Reads queue q (an index into Readers()) as its k-th reader;
  // QueueReaders(q) of them take turns there (ThreadsPerQueue): one where
  // the device doesn't poll or doesn't take segments; else as many as the
  // device asks for (Device::ReadersPerQueue), read first; else two where
  // the host has SpareReaders::kCoresPerBusyQueue cores or more, one where
  // it has fewer. Two let large segments be cut and sealed side by side,
  // sent in the order read; the second stands by while the queue is calm
  // (its reads bring no segments): an idle queue's lone packet then wakes
  // one thread; and while too many queues are busy for the cores to carry
  // a second reader each (spare_readers.h).
  void DeviceReader(size_t q, size_t k);
  size_t QueueReaders(size_t q) const { return dev_rooms_[q].size(); }
  // Before the readers start. With more than one queue on a device that
  // takes joined segments, a writer per queue takes the packets the UDP
  // reader opened, a flow always to one, and writes them joined; the
  // reader goes on reading meanwhile. Where the device can be nudged the
  // queue's first reader is that writer (WriteAndRead), else a thread of
  // its own. Each writer's room is there before it starts.
  void StartWriters();
  // Ends the loops: the socket is shut down, the device closed, the
  // writers told to end.
  void Stop();
  // Waits for the writers to end (after the readers ended).
  void JoinWriters();
  // Lets readers run again after a Stop (a rebind restarts the UDP reader).
  void Resume() { stopping_.store(false); }
  // About once a second, from the timer thread: the flows not seen lately
  // give up their queues' slots (FlowQueues::Age).
  void AgeFlows() { flow_queues_.Age(); }

 private:
  // One UDP reader of UDPReader's, the k-th, and its steps in the order
  // each batch takes them: a further reader stands by while one keeps up
  // (false: the readers end); one batch read in its turn at the sockets
  // (the listener or a connected socket, whichever has datagrams), with
  // its ticket; the further readers asked for or let go by how many of
  // its n buffers it filled; opened out of turn; handled in turn.
  struct UdpBatch;
  void ReadLoop(UDPConn* conn, UdpBatch& b, size_t k);
  Result<size_t> ReadBatch(UdpBatch& b, uint64_t& ticket);
  void NoteLoad(size_t n);
  void OpenEarly(UdpBatch& b, size_t n, size_t k);
  void HandleInTurn(UdpBatch& b);
  // True when a datagram from from claims to come from inside the overlay
  // (counted and dropped).
  bool FromOverlay(const Path& from);
  // The rest of Inbound for a data datagram to h (null when its index is
  // unknown); opened says whether a reader opened it already under a copy
  // of h's key: -1 not tried, 0 its tag failed, 1 opened.
  void InboundData(const HostPtr& h, const wire::Header& hdr, std::span<uint8_t> buf,
                   const Path& from, int opened);
  // newest: the datagram's counter is the highest the tunnel accepted, so
  // the peer sent it last and the path may follow it.
  void HandleData(const HostPtr& h, const wire::Header& hdr, std::span<uint8_t> buf, size_t len,
                  const Path& from, bool newest);
  // The firewall judges a batch's packets a run of one flow at a time
  // where the reader thread holds a run (UseRun).
  void Deliver(const HostPtr& h, std::span<uint8_t> pkt);
  void UseRun(FlowRun* run);
  // Writes one inbound packet to the device, joined with the packets of
  // its flow around it where the reader thread holds a joiner (pkt then
  // stays where it lies until the joiner is flushed).
  void WriteDevice(std::span<uint8_t> pkt);
  void FlushJoined(Joiner& j, Device* dev);
  struct CutSpace;
  struct Room;
  // The calling thread's joiner for WriteDevice (null: none).
  void UseJoiner(Joiner* j);
  // Takes what the kernel answered on each queue the calling thread wrote
  // to since its last call. lone: what was written was a lone packet; if
  // it wasn't TCP and the kernel had nothing for it yet, the queues are
  // read a little longer for the answer that the packet's receiver may
  // send back (AwaitAnswer).
  void DrainWritten(CutSpace& cs, bool lone);
  // Reads the queues in wrote (bits by index) for a short bounded time,
  // until one brings a packet (sent on: true); a thread whose waits keep
  // finding nothing waits only now and then.
  bool AwaitAnswer(uint64_t wrote, CutSpace& cs);
  // Hands what the UDP reader staged for each writer over, one lock a
  // writer a batch, lent from the set whose count is lent; a lone packet
  // for an idle writer is written at once by the reader instead, with no
  // thread to wake.
  void HandOver(std::atomic<uint32_t>& lent);
  struct Writer;
  void WriterLoop(Writer& w);
  // Takes what was handed over to w and writes it joined, where it lies,
  // giving the sets back: true when there was some. At a stop, what is
  // left is given back unwritten.
  bool WriteHandedOver(Writer& w, std::vector<std::span<uint8_t>>& pkts,
                       std::vector<std::atomic<uint32_t>*>& lent);
  // One step of a queue's first reader that also writes the queue's
  // inbound packets: what was handed over written, then one read of the
  // queue sent on (true: either found some); else it waits at the device
  // for a packet there or a nudge from HandOver (false). The kernel's
  // answers to what it wrote are its next read, with no other thread to
  // wake.
  Result<bool> WriteAndRead(size_t q, Frame& f, CutSpace& cs, Writer& w,
                            std::vector<std::span<uint8_t>>& pkts,
                            std::vector<std::atomic<uint32_t>*>& lent);
  // The index into Readers() of the queue a packet's flow is written
  // through (flow_queues_), and a queue by its index.
  size_t QueueIndex(std::span<const uint8_t> pkt);
  Device* QueueAt(size_t i) const { return i == 0 ? device_.get() : queues_[i - 1].get(); }
  // Writes one packet, or a joined segment's parts, through queue i,
  // noting it for the thread's next Drain.
  void WriteQueue(size_t i, std::span<const uint8_t> pkt);
  void WriteQueue(size_t i, std::span<const Joiner::Part> seg);
  // A datagram's or a run's counters on one tunnel, the lane and turn
  // they are sent in and their slot in the tunnel's window (see HostInfo's
  // lanes); count 0: none were taken.
  struct Reservation {
    uint64_t first = 0, ticket = 0, slot = 0;
    uint32_t index = 0;
    size_t count = 0;
    size_t lane = 0;
  };
  // The send lane of the calling thread: a device queue's readers send in
  // lane q + 1 while they read queue q (any thread that reads it), every
  // other thread in lane 0.
  class LaneScope;
  static size_t Lane();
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

  // The seal of a lone datagram at dg (len payload bytes): its counter
  // taken and the datagram sealed under one lock of h's; r is its turn,
  // to be waited for and handed on, sealed or not.
  bool SealLone(HostInfo& h, uint8_t sub, uint8_t* dg, size_t len, Reservation& r);

  // Room to cut one large read into packets, a thread's own, and what is
  // to be sent of them.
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
  };
  CutSpace NewCutSpace() const;
  std::unique_ptr<Room> NewRoom(bool joins) const;
  // Sends on what one read of a device brought (n bytes at f.payload()):
  // Prepare cuts and routes it into cs, SendPrepared seals and sends it.
  // ReserveRuns, between them, takes the runs' counters at once (a read
  // with a relayed part takes each as it is sent).
  void FromDevice(Frame& f, const VnetHdr& hdr, size_t n, CutSpace& cs);
  void Prepare(Frame& f, const VnetHdr& hdr, size_t n, CutSpace& cs);
  void SendPrepared(Frame& f, CutSpace& cs);
  void ReserveRuns(CutSpace& cs);
  // How ReadQueue waits: not at all (it gives up when another thread holds
  // the queue), for the queue's turn only (then reads what is there), or
  // for the turn and, while the queue or the UDP readers are busy, a
  // packet (a device whose reads wait in the kernel). While both are calm
  // the queue is waited for outside its turn even there: a reader waiting
  // in the read holds the turn, and the UDP reader that wrote a lone packet
  // could not take the kernel's answer to it.
  enum class QueueWait { kNone, kTurn, kPacket };
  // One read of queue q in its turn, and what it brought sent on: true;
  // nothing there: false.
  // rest: where a writing reader gathers the lone packets waiting in the
  // queue (GatherLone), null: one packet a read.
  Result<bool> ReadQueue(size_t q, Frame& f, CutSpace& cs, QueueWait wait, Frame* rest = nullptr);
  struct Turns;
  // Under t's read_mu, after a read of one whole packet (n bytes at
  // f.payload(), read with hdr): reads on while queue q has whole packets of
  // that length waiting, up to kLoneRun, and lays them out in cs as Cut
  // lays a segment's pieces: how many (the first among them; 0: none, the
  // packet stays in f). A packet of another kind read after them is copied
  // to rest, its header to hdr and its length to rest_n (0: none). The
  // acknowledgements of the flows a writing reader writes to wait there in
  // a row (one each segment written), and leave in one send.
  size_t GatherLone(Turns& t, size_t q, Frame& f, size_t n, CutSpace& cs, Frame& rest, VnetHdr& hdr,
                    size_t& rest_n) REQUIRES(t.read_mu);
  // Routes, seals and sends the k packets GatherLone laid out in cs; f is
  // room for a relayed one (the first packet's frame, free once gathered).
  void SendGathered(size_t k, Frame& f, CutSpace& cs);
  static constexpr size_t kLoneRun = 32;
  // Gathers in a row that found no second packet before a queue stops
  // gathering, and the lone reads it then lets pass before it tries again.
  static constexpr uint32_t kGatherMisses = 4;
  static constexpr uint32_t kGatherPasses = 64;
  // Reads reader q (an index into Readers()) for as long as something waits
  // there, unless its reader is at it: a thread that wrote a packet takes
  // the kernel's answer at once, with no reader to wake. True when it read
  // something.
  bool Drain(size_t q, CutSpace& cs);
  // Routes the n packets cut from one read into cs.sends: packet i lies at
  // cs.batch + i * cs.stride + kHeaderSize, cs.lens[i] bytes, with room for
  // its header before and its tag after; neighbours for one peer make a
  // run, sent in one call.
  void RouteBatch(size_t n, CutSpace& cs);
  // The route and the tunnel of an outbound packet that the firewall
  // lets through, or null (the packet then handled: dropped, or held for
  // a handshake). A packet that continues run's flow goes where the
  // packet before it went.
  HostPtr Route(std::span<uint8_t> pkt, FlowRun* run = nullptr);
  // Without a device: the reply to an echo request to our own address.
  void EchoReply(std::span<const uint8_t> pkt);

  // What each of the path's threads holds for its life: its frame (the
  // thread's ThreadFrame()), room to cut a read, and room to join packets
  // for the device where it joins them. Allocated before the threads start.
  struct Room {
    Frame frame;
    CutSpace cs;
    std::unique_ptr<Joiner> joiner;  // or none
  };
  // What one UDP reader holds for its life besides its room: a batch of
  // buffers, every datagram handled in place (each buffer may hold many
  // datagrams of one sender, coalesced), and what was learnt of each
  // before its turn.
  struct UdpBatch {
    static constexpr size_t kBatch = 16;
    struct Early {
      std::span<uint8_t> dg;
      size_t buf = 0;  // which buffer it came in
      wire::Header hdr;
      bool data = false;      // a data datagram whose tunnel was looked up
      HostInfo* h = nullptr;  // held in held below to the batch's end
      int opened = -1;
    };
    // The buffers reads land in: kSets sets of them, filled in turn, so
    // that the writers write what one set holds where it lies while the
    // next reads fill the others. A set's lent counts its hand-overs to
    // writers not yet written; it is read into again once none is left.
    static constexpr size_t kSets = 3;
    struct Set {
      std::vector<std::unique_ptr<Frame>> frames;
      std::vector<std::span<uint8_t>> bufs;
      std::atomic<uint32_t> lent{0};
    };
    std::unique_ptr<Room> room;
    std::array<Set, kSets> sets;
    size_t set = 0;  // the set the last read filled
    std::vector<std::span<uint8_t>>& bufs() { return sets[set].bufs; }
    size_t sizes[kBatch], segs[kBatch];
    AddrPort from[kBatch];
    std::vector<Early> early;
    std::vector<HostPtr> held;
    FlowRun run;            // the batch's, ended at its end
    bool listener = false;  // read from the listener, not a connected socket
  };
  // How many readers a device queue gets (see DeviceReader).
  size_t ThreadsPerQueue(const Device* dev) const {
    if (!dev->Polls() || !dev->TakesSegments()) return 1;
    if (const size_t asked = dev->ReadersPerQueue()) return asked;
    return UsableCores() >= SpareReaders::kCoresPerBusyQueue ? 2 : 1;
  }

  Engine& e_;
  std::atomic<const Firewall*> fw_{nullptr};
  Mutex fw_mu_;  // the reload thread's; the list only grows
  std::vector<std::unique_ptr<Firewall>> firewalls_ GUARDED_BY(fw_mu_);  // every one, to the end

  UdpSockets sockets_;
  std::unique_ptr<Device> device_;  // fixed while the readers run
  size_t mtu_ = 1300;
  std::vector<std::unique_ptr<Device>> queues_;  // fixed while the readers run
  // Which queue each flow is written through: set by StartWriters.
  FlowQueues flow_queues_;
  // Each device queue's turns (Readers()'s order): a read takes a ticket
  // under read_mu, what it brought is cut and sealed outside it, and sent
  // when the tickets before it have been, so that what one read brought
  // leaves before what the next brings while several threads seal.
  // A queue is busy from a read that brings a segment until kCalm reads
  // in a row bring none; its second reader stands by while it is calm, or
  // while too many others are busy too (spare_).
  static constexpr uint32_t kCalm = 16;
  struct Turns {
    Mutex read_mu;
    TurnOrder order;                         // its tickets taken under read_mu
    uint32_t plain GUARDED_BY(read_mu) = 0;  // reads in a row without a segment
    bool busy GUARDED_BY(read_mu) = false;
    uint32_t gather_misses GUARDED_BY(read_mu) = 0;
    uint32_t gather_pass GUARDED_BY(read_mu) = 0;
  };
  std::vector<std::unique_ptr<Turns>> turns_;  // fixed while the readers run
  SpareReaders spare_;                         // reset with turns_
  // Each device queue's readers' rooms (Readers()'s order); fixed while the
  // readers run.
  std::vector<std::vector<std::unique_ptr<Room>>> dev_rooms_;
  struct Writer {
    size_t queue = 0;
    Device* dev = nullptr;
    Mutex mu;
    CondVar cv;
    // Packets where they lie in the UDP readers' sets, in order, and the
    // count of each set they were lent from, given back once written.
    std::vector<std::span<uint8_t>> pkts GUARDED_BY(mu);
    std::vector<std::atomic<uint32_t>*> lent GUARDED_BY(mu);
    // Some thread writes what it took from here: the next takes turn after.
    bool writing GUARDED_BY(mu) = false;
    bool stop GUARDED_BY(mu) = false;
    // by_reader: the queue's first reader writes what is handed over here,
    // between its reads, and waits for both at the device (fixed before the
    // readers start); parked: it waits there now, to be nudged.
    bool by_reader = false;
    bool parked GUARDED_BY(mu) = false;
    // What the UDP reader staged in this batch (its thread's only).
    std::vector<std::span<uint8_t>> staged;
    std::unique_ptr<Room> room;
    std::thread thread;
  };
  std::vector<std::unique_ptr<Writer>> writers_;  // fixed while the readers run

  // One batch for each UDP reader (their number fixed by AllocateReaders).
  std::vector<std::unique_ptr<UdpBatch>> udp_batches_;
  // The UDP readers' turns: one at a time reads, and takes a ticket under
  // read_mu_; what each read brought is handed on in the tickets' order.
  Mutex read_mu_;
  TurnOrder udp_turns_;
  // Whether the further UDP readers are wanted; they stand by here while
  // not.
  StandBy udp_standby_;

  // Whether a lone write's answer is waited for (AwaitAnswer); fixed while
  // the readers run.
  bool await_answers_ = false;
  std::atomic<bool> stopping_{false};
  Mutex wait_mu_;
  CondVar wait_cv_;  // ends a failing device's back-off at a stop
};

}  // namespace korvel::dadaze::engine
