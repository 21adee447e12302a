// The receiving side of the packet path: a few UDP readers take turns at
// the sockets (the listener, and those connected beside it), open what
// each read side by side, each with its own copy of a tunnel's key, and
// hand it on in the order it was read, so a flow keeps its order and the
// replay window sees the counters as they came: handshake messages to the
// handshake manager, data through the replay window and the firewall (a run
// of one flow judged once) to the device queues (device_io.h), where it is
// joined per flow where it lies, the lighthouse or the relays. The readers
// run on the engine's UDP thread and threads it starts and joins.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "base/mutex.h"
#include "dadaze/engine/datapath.h"
#include "dadaze/engine/flow_run.h"
#include "dadaze/engine/hostmap.h"
#include "dadaze/engine/send.h"
#include "dadaze/engine/standby.h"
#include "dadaze/engine/turn_order.h"

namespace korvel::dadaze::engine {

class DeviceIO;

class Receiver {
 public:
  Receiver(DataPath& d, Sender& send, DeviceIO& dev);
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Reads conn, the listener, and the sockets connected beside it on a few
  // threads (this one and more it starts and joins). The further readers
  // join only while the sockets are busy (reads come back full), and stand
  // by while one reader keeps up: each of them costs wake-ups.
  void UDPReader(UDPConn* conn);
  // Handles a datagram that came along path (directly or out of a relay
  // frame); buf may be changed in place. Any thread.
  void Inbound(std::span<uint8_t> buf, const Path& from);
  // Whether the further readers are wanted now; any thread.
  bool Busy() const { return standby_.Busy(); }

  // Before the readers start, after the device's writers (DeviceIO): what
  // each of them holds for its life, so that once the engine's start
  // returned they allocate nothing; it serves every rebind. After the
  // readers ended: what they held goes.
  void AllocateReaders();
  void ReleaseReaders();

 private:
  // What one UDP reader holds for its life besides its room: a batch of
  // buffers, every datagram handled in place (each buffer may hold many
  // datagrams of one sender, coalesced), and what was learnt of each
  // before its turn.
  struct UdpBatch;
  // One UDP reader of UDPReader's, the k-th, and its steps in the order
  // each batch takes them: a further reader stands by while one keeps up
  // (false: the readers end); one batch read in its turn at the sockets
  // (the listener or a connected socket, whichever has datagrams), with
  // its ticket; the further readers asked for or let go by how many of
  // its n buffers it filled; opened out of turn; handled in turn.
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
  static void UseRun(FlowRun* run);
  // Without a device: the reply to an echo request to our own address.
  void EchoReply(std::span<const uint8_t> pkt);
  Engine& e() const { return d_.engine(); }

  DataPath& d_;
  Sender& send_;
  DeviceIO& dev_;
  // One batch for each UDP reader (their number fixed by AllocateReaders).
  std::vector<std::unique_ptr<UdpBatch>> batches_;
  // The readers' turns: one at a time reads, and takes a ticket under
  // read_mu_; what each read brought is handed on in the tickets' order.
  Mutex read_mu_;
  TurnOrder turns_;
  // Whether the further readers are wanted; they stand by here while not.
  StandBy standby_;
};

struct Receiver::UdpBatch {
  static constexpr size_t kBatch = 16;
  struct Early {
    std::span<uint8_t> dg;
    size_t buf = 0;  // which buffer it came in
    wire::Header hdr;
    bool data = false;      // a data datagram whose tunnel was looked up
    HostInfo* h = nullptr;  // held in held below to the batch's end
    int opened = -1;
  };
  // The buffers reads land in: kSets sets of them, filled in turn, so that
  // the writers write what one set holds where it lies while the next reads
  // fill the others. A set's lent counts its hand-overs to writers not yet
  // written; it is read into again once none is left.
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

}  // namespace korvel::dadaze::engine
