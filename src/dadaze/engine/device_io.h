// The device side of the packet path: the device and its queues read in
// turns, each read's packets handed to the Sender (send.h); inbound packets
// written through the queue of their flow (flow_hash.h), joined per flow
// into segments where the device takes them, by the UDP reader or by a
// writer per queue, each segment written from where its packets were opened
// (a gathered write); and the kernel's answers taken by the thread that
// wrote, those waiting in a row sent in one call. The device readers run on
// the engine's threads; the writers are the queues' first readers, or
// threads of their own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "dadaze/engine/datapath.h"
#include "dadaze/engine/device.h"
#include "dadaze/engine/flow_hash.h"
#include "dadaze/engine/send.h"
#include "dadaze/engine/spare_readers.h"
#include "dadaze/engine/turn_order.h"

namespace korvel::dadaze::engine {

class Receiver;

// A device queue's turns: a read takes a ticket under read_mu, what it
// brought is cut and sealed outside it, and sent when the tickets before it
// have been, so that what one read brought leaves before what the next
// brings while several threads seal. A queue is busy from a read that
// brings a segment until kCalm reads in a row bring none; its second reader
// stands by while it is calm, or while too many others are busy too.
struct QueueTurns {
  static constexpr uint32_t kCalm = 16;
  Mutex read_mu;
  TurnOrder order;                         // its tickets taken under read_mu
  uint32_t plain GUARDED_BY(read_mu) = 0;  // reads in a row without a segment
  bool busy GUARDED_BY(read_mu) = false;
  uint32_t gather_misses GUARDED_BY(read_mu) = 0;
  uint32_t gather_pass GUARDED_BY(read_mu) = 0;
};

// A queue's writer: the packets the UDP readers opened for the queue's
// flows, where they lie in the readers' sets, in order, and the count of
// each set they were lent from, given back once written.
struct QueueWriter {
  size_t queue = 0;
  Device* dev = nullptr;
  Mutex mu;
  CondVar cv;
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

class DeviceIO {
 public:
  DeviceIO(DataPath& d, Sender& send, const Receiver& udp) : d_(d), send_(send), udp_(udp) {}
  DeviceIO(const DeviceIO&) = delete;
  DeviceIO& operator=(const DeviceIO&) = delete;

  // --- the readers, each on a thread of the engine's ---
  // Reads queue q (an index into Readers()) as its k-th reader;
  // QueueReaders(q) of them take turns there: one where the device doesn't
  // poll or doesn't take segments; else as many as the device asks for
  // (Device::ReadersPerQueue), read first; else two where the host has
  // SpareReaders::kCoresPerBusyQueue cores or more. Two let large segments
  // be cut and sealed side by side, sent in the order read; the second
  // stands by while the queue is calm (an idle queue's lone packet then
  // wakes one thread), and while too many queues are busy for the cores to
  // carry a second reader each (spare_readers.h).
  void DeviceReader(size_t q, size_t k);
  size_t QueueReaders(size_t q) const { return rooms_[q].size(); }

  // --- the UDP readers' ---
  // Writes one inbound packet to the device, joined with the packets of
  // its flow around it where the thread holds a joiner (UseJoiner; pkt
  // then stays where it lies until the joiner is flushed) or stages it for
  // its queue's writer (HandOver).
  void WriteDevice(std::span<uint8_t> pkt);
  void UseJoiner(Joiner* j);
  // Writes what j holds through dev, or through its flow's queue (null).
  void FlushJoined(Joiner& j, Device* dev);
  // Hands what was staged for each writer over, one lock a writer a
  // batch, lent from the set whose count is lent; a lone packet for an
  // idle writer is written at once instead, with no thread to wake.
  void HandOver(std::atomic<uint32_t>& lent);
  // Takes what the kernel answered on each queue the calling thread wrote
  // to since its last call. lone: what was written was a lone packet; if
  // it wasn't TCP and the kernel had nothing for it yet, the queues are
  // read a little longer for the answer its receiver may send back.
  void DrainWritten(CutSpace& cs, bool lone);
  // Whether writers take the inbound packets (a UDP reader then lends them
  // its sets), and whether a UDP reader joins them itself.
  bool Writes() const { return !writers_.empty(); }
  bool ReaderJoins() const { return device_ && device_->TakesSegments() && writers_.empty(); }

  // --- the engine's thread ---
  // Set before the readers start and released after they end; mtu is the
  // tunnel's, where large reads are cut.
  void SetDevice(std::unique_ptr<Device> d, int mtu);
  Device* device() const { return device_.get(); }
  // A further reader of the device (a queue of its own); before the
  // readers start.
  void AddQueue(std::unique_ptr<Device> q) { queues_.push_back(std::move(q)); }
  // Every device a reader reads: the device, then its queues.
  std::vector<Device*> Readers() const;
  // Before the readers start. With more than one queue on a device that
  // takes joined segments, a writer per queue takes the packets the UDP
  // readers opened, a flow always to one, and writes them joined. Where the
  // device can be nudged the queue's first reader is that writer
  // (WriteAndRead), else a thread of its own.
  void StartWriters();
  // After StartWriters, before the readers start: what each reader holds
  // for its life. After the readers ended: what they held goes.
  void AllocateReaders();
  void ReleaseReaders() { rooms_.clear(); }
  // After the path's stop: the devices closed, the writers told to end;
  // then waits for them (after the readers ended).
  void Stop();
  void JoinWriters();
  void ResetDevice();
  // About once a second, from the timer thread: the flows not seen lately
  // give up their queues' slots (FlowQueues::Age).
  void AgeFlows() { flow_queues_.Age(); }

 private:
  // How ReadQueue waits: not at all (it gives up when another thread holds
  // the queue), for the queue's turn only, or for the turn and, while the
  // queue or the UDP readers are busy, a packet (a device whose reads wait
  // in the kernel). While both are calm the queue is waited for outside
  // its turn even there: a reader waiting in the read holds the turn, and
  // the UDP reader that wrote a lone packet could not take its answer.
  enum class QueueWait { kNone, kTurn, kPacket };
  // One read of queue q in its turn, and what it brought sent on: true;
  // nothing there: false. rest: where a writing reader gathers the lone
  // packets waiting in the queue (GatherLone); null: one packet a read.
  Result<bool> ReadQueue(size_t q, Frame& f, CutSpace& cs, QueueWait wait, Frame* rest = nullptr);
  // Under t's read_mu, after a read of one whole packet (n bytes at
  // f.payload(), read with hdr): reads on while queue q has whole packets
  // of that length waiting, up to kLoneRun, laid out in cs as Cut lays a
  // segment's pieces: how many (0: none, the packet stays in f). A packet
  // of another kind read after them is copied to rest, its header to hdr
  // and its length to rest_n (0: none). The acknowledgements of the flows
  // a writing reader writes to wait there in a row, and leave in one send.
  size_t GatherLone(QueueTurns& t, size_t q, Frame& f, size_t n, CutSpace& cs, Frame& rest,
                    VnetHdr& hdr, size_t& rest_n) REQUIRES(t.read_mu);
  // Routes, seals and sends the k packets GatherLone laid out in cs.
  void SendGathered(size_t k, Frame& f, CutSpace& cs);
  static constexpr size_t kLoneRun = 32;
  // Gathers in a row that found no second packet before a queue stops
  // gathering, and the lone reads it then lets pass before it tries again.
  static constexpr uint32_t kGatherMisses = 4;
  static constexpr uint32_t kGatherPasses = 64;
  // One step of a queue's first reader that also writes the queue's
  // inbound packets: what was handed over written, then one read of the
  // queue sent on (true: either found some); else it waits at the device
  // for a packet there or a nudge from HandOver (false).
  Result<bool> WriteAndRead(size_t q, Frame& f, CutSpace& cs, QueueWriter& w,
                            std::vector<std::span<uint8_t>>& pkts,
                            std::vector<std::atomic<uint32_t>*>& lent);
  void WriterLoop(QueueWriter& w);
  // Takes what was handed over to w and writes it joined, where it lies,
  // giving the sets back: true when there was some. At a stop, what is
  // left is given back unwritten.
  bool WriteHandedOver(QueueWriter& w, std::vector<std::span<uint8_t>>& pkts,
                       std::vector<std::atomic<uint32_t>*>& lent);
  // Reads reader q for as long as something waits there, unless its
  // reader is at it: true when it read something.
  bool Drain(size_t q, CutSpace& cs);
  // Reads the queues in wrote (bits by index) for a short bounded time,
  // until one brings a packet (sent on: true).
  bool AwaitAnswer(uint64_t wrote, CutSpace& cs);
  // The index into Readers() of the queue a packet's flow is written
  // through, a queue by its index, and a write through it noted for the
  // thread's next Drain.
  size_t QueueIndex(std::span<const uint8_t> pkt);
  Device* QueueAt(size_t i) const { return i == 0 ? device_.get() : queues_[i - 1].get(); }
  void WriteQueue(size_t i, std::span<const uint8_t> pkt);
  void WriteQueue(size_t i, std::span<const Joiner::Part> seg);
  size_t ThreadsPerQueue(const Device* dev) const;

  DataPath& d_;
  Sender& send_;
  const Receiver& udp_;
  std::unique_ptr<Device> device_;               // fixed while the readers run
  std::vector<std::unique_ptr<Device>> queues_;  // fixed while the readers run
  FlowQueues flow_queues_;                       // set by StartWriters
  // Each queue's turns, readers' rooms and writer (Readers()'s order),
  // fixed while the readers run; spare_ reset with turns_.
  std::vector<std::unique_ptr<QueueTurns>> turns_;
  SpareReaders spare_;
  std::vector<std::vector<std::unique_ptr<Room>>> rooms_;
  std::vector<std::unique_ptr<QueueWriter>> writers_;
  // Whether a lone write's answer is waited for (AwaitAnswer); fixed
  // while the readers run.
  bool await_answers_ = false;
};

}  // namespace korvel::dadaze::engine
