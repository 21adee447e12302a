// Device I/O: the device and its queues read in turns, each read's packets
// sent on; inbound packets written through the queue of their flow, joined
// per flow into segments where the device takes them, by the UDP reader or
// by a writer per queue, each segment written from where its packets were
// opened (a gathered write); and the kernel's answers taken by the thread
// that wrote, those waiting in a row sent in one call. A queue's reader
// first, then what the UDP readers hand the queues, then the set-up.
#include "dadaze/engine/device_io.h"

#include <sched.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "dadaze/engine/receive.h"
#include "dadaze/engine/running_engine.h"
#include "dadaze/engine/trace.h"

namespace korvel::dadaze::engine {
namespace {
// The UDP reader's joiner, when its device takes joined segments: packets
// that one read brought are joined per flow and written at its end.
thread_local Joiner* tl_joiner = nullptr;
// The readers (bits by index) this thread wrote to since its last drain,
// and whether it wrote TCP there.
thread_local uint64_t tl_wrote = 0;
thread_local bool tl_wrote_tcp = false;

// How long a thread that wrote a lone packet the kernel didn't answer at
// once reads the queues it wrote for the answer: a request-response
// flow's next request (an echo's, a datagram call's) comes from the
// program that took the reply some 10-25 µs after the write, and a woken
// device reader takes longer than that to start. Not after TCP: a stream's
// next data comes when its sender's program writes, which waiting for
// costs CPU a stream can't spare.
constexpr auto kAnswerWait = std::chrono::microseconds(40);
// Waits in a row that found nothing before a thread stops waiting, and
// the lone writes it then lets pass before it tries once more: a flow that
// answers late costs a few waits, not one each write.
constexpr int kMissesToStop = 4;
constexpr int kPassesToRetry = 64;
thread_local int tl_misses = 0;
thread_local int tl_passes = 0;

// Whether p is a TCP packet; a write through reader i of d noted for the
// thread's next drain; what a writer was lent given back once written (or
// once it stops).
bool IsTCP(std::span<const uint8_t> p);
void NoteWrite(const Device* d, size_t i, bool tcp);
void GiveBack(std::span<std::atomic<uint32_t>* const> lent);

}  // namespace

void DeviceIO::DeviceReader(size_t q, size_t k) {
  Device* const dev = QueueAt(q);
  // The thread's frame is where a read lands.
  Room& room = *rooms_[q][k];
  const FrameScope scope(room.frame);
  Frame& f = room.frame;
  // The pieces of one large read, each sealed in place where it lies and
  // sent with its neighbours.
  CutSpace& cs = room.cs;
  const bool polls = dev->Polls() && q < turns_.size();
  if (trace::kOn) trace::Name("dev" + std::to_string(q));
  const std::span<uint8_t> buf(f.payload(), kMaxPayload);
  // One read and what it brought sent on: true; none (the wait ended):
  // false. A device that polls is read in turns (by its readers and the
  // threads that wrote to it) and waited for outside them. Where reads
  // wait in the kernel, a busy queue (or one beside busy UDP readers) is
  // waited for in the read itself, in the queue's turn: one system call a
  // packet. A calm one is waited for apart, so that a lone packet's answer
  // (an echo's reply, an acknowledgement) leaves from the UDP reader that
  // wrote the packet, with no device reader to wake.
  const bool blocks = polls && dev->BlocksInRead();
  // The queue's first reader may write its inbound packets too.
  QueueWriter* const w =
      k == 0 && q < writers_.size() && writers_[q]->by_reader ? writers_[q].get() : nullptr;
  std::vector<std::span<uint8_t>> pkts;
  std::vector<std::atomic<uint32_t>*> lent;
  auto once = [&]() -> Result<bool> {
    if (!polls) {
      VnetHdr hdr;
      const size_t n = KORVEL_TRY(dev->ReadVnet(buf, hdr));
      trace::Mark(trace::Stage::kDeviceRead);
      const Sender::LaneScope lane(q);
      send_.FromDevice(f, hdr, n, cs);
      return true;
    }
    if (k > 0) (void)spare_.Gate(q).Await();
    if (d_.Stopping()) return Fail(kErrDeviceClosed);
    if (w != nullptr) return WriteAndRead(q, f, cs, *w, pkts, lent);
    if (KORVEL_TRY(ReadQueue(q, f, cs, blocks ? QueueWait::kPacket : QueueWait::kTurn)))
      return true;
    KORVEL_TRY(dev->Wait());
    trace::Mark(trace::Stage::kDeviceWoke);
    return false;
  };
  // A writer that ends lets go of what it was lent, and takes no more.
  const auto end = [w] {
    if (w == nullptr) return;
    MutexLock l(w->mu);
    w->stop = true;
    GiveBack(w->lent);
    w->lent.clear();
    w->pkts.clear();
  };
  bool told = false;
  while (!d_.Stopping()) {
    Result<bool> r = once();
    if (r) {
      if (*r) told = false;
      continue;
    }
    if (Is(r.error(), kErrDeviceClosed) || d_.Stopping()) return end();
    // A failing device is retried, and reported once until it reads again.
    if (!told) d_.engine().log.Fault(Level::kError, "Device read failed", r.error());
    told = true;
    d_.BackOff();
  }
  end();
}

Result<bool> DeviceIO::ReadQueue(size_t q, Frame& f, CutSpace& cs, QueueWait wait, Frame* rest) {
  const Sender::LaneScope lane(q);
  QueueTurns& t = *turns_[q];
  VnetHdr hdr;
  uint64_t ticket = 0;
  size_t n = 0, gathered = 0, rest_n = 0;
  {
    if (wait != QueueWait::kNone) {
      t.read_mu.Lock();
    } else if (!t.read_mu.TryLock()) {
      return false;
    }
    const std::span<uint8_t> buf(f.payload(), kMaxPayload);
    const bool in_read = wait == QueueWait::kPacket && (t.busy || udp_.Busy());
    Result<size_t> got =
        in_read ? QueueAt(q)->ReadVnet(buf, hdr) : QueueAt(q)->TryReadVnet(buf, hdr);
    if (got && *got > 0) ticket = t.order.Take();
    // Busy from a segment on, calm again after kCalm reads without one.
    const bool segment = got && *got > 0 && hdr.gso_type != VnetHdr::kGsoNone;
    t.plain = segment ? 0 : t.plain + 1;
    if (segment) spare_.Saw(q, SteadyNow());
    if (got && (segment || t.plain >= QueueTurns::kCalm) && t.busy != segment) {
      t.busy = segment;
      if (!segment) spare_.Calm(q, SteadyNow());
    }
    if (got && *got > 0 && !segment && rest != nullptr)
      gathered = GatherLone(t, q, f, *got, cs, *rest, hdr, rest_n);
    t.read_mu.Unlock();
    trace::Mark(got && *got > 0 ? trace::Stage::kDeviceRead : trace::Stage::kDeviceEmpty);
    n = KORVEL_TRY(std::move(got));
  }
  if (n == 0) return false;
  Frame* read = &f;
  if (gathered > 0) {
    // The run in its turn; what followed it, if anything, goes on as a read
    // of its own, the turn kept.
    t.order.Await(ticket);
    SendGathered(gathered, f, cs);
    if (rest_n == 0) {
      t.order.HandOn(ticket);
      return true;
    }
    read = rest;
    n = rest_n;
  }
  // Out of turn: cut and routed beside the queue's other readers. In turn:
  // the runs' counters taken, so that each tunnel's turns follow the order
  // read; then sealed out of turn again, and sent in their tunnels' turns.
  // A lone packet, or a read with a relayed part, is sent whole in turn.
  send_.Prepare(*read, hdr, n, cs);
  t.order.Await(ticket);
  const bool whole = cs.single > 0 || cs.relayed;
  if (whole) {
    send_.SendPrepared(*read, cs);
  } else {
    send_.ReserveRuns(cs);
  }
  t.order.HandOn(ticket);
  if (!whole) send_.SendPrepared(*read, cs);
  return true;
}

size_t DeviceIO::GatherLone(QueueTurns& t, size_t q, Frame& f, size_t n, CutSpace& cs, Frame& rest,
                            VnetHdr& hdr, size_t& rest_n) {
  constexpr size_t kDg = wire::kHeaderSize + wire::kTagSize;
  rest_n = 0;
  if (t.gather_pass > 0) {
    --t.gather_pass;
    return 0;
  }
  std::span<uint8_t> first(f.payload(), n);
  if (n > send_.mtu() || !Complete(hdr, first)) return 0;
  // Laid out as Cut lays a segment's pieces: datagrams of one length, one
  // after the other, a run of them sealed and sent in one call.
  cs.stride = n + kDg;
  const size_t max = std::min(kLoneRun, cs.lens.size());
  std::memcpy(cs.batch.data() + wire::kHeaderSize, first.data(), n);
  cs.lens[0] = n;
  size_t k = 1;
  for (; k < max; ++k) {
    // Read where the packet goes; the room after it holds any packet.
    const size_t at = k * cs.stride + wire::kHeaderSize;
    if (at + kMaxPayload > cs.batch.size()) break;
    VnetHdr h;
    Result<size_t> got =
        QueueAt(q)->TryReadVnet(std::span<uint8_t>(cs.batch.data() + at, kMaxPayload), h);
    if (!got || *got == 0) break;
    std::span<uint8_t> pkt(cs.batch.data() + at, *got);
    if (*got == n && h.gso_type == VnetHdr::kGsoNone && Complete(h, pkt)) {
      cs.lens[k] = n;
      continue;
    }
    // Another kind of packet: it follows the run, read as usual.
    std::memcpy(rest.payload(), pkt.data(), pkt.size());
    hdr = h;
    rest_n = pkt.size();
    break;
  }
  // A queue whose lone packets come one at a time (a request and its
  // answer) costs a read that finds nothing each time: it is tried again
  // only now and then.
  if (k == 1 && rest_n == 0 && ++t.gather_misses >= kGatherMisses) {
    t.gather_misses = 0;
    t.gather_pass = kGatherPasses;
  } else if (k > 1) {
    t.gather_misses = 0;
  }
  return k;
}

void DeviceIO::SendGathered(size_t k, Frame& f, CutSpace& cs) {
  cs.Clear();
  send_.RouteBatch(k, cs);
  send_.SendPrepared(f, cs);
}

Result<bool> DeviceIO::WriteAndRead(size_t q, Frame& f, CutSpace& cs, QueueWriter& w,
                                    std::vector<std::span<uint8_t>>& pkts,
                                    std::vector<std::atomic<uint32_t>*>& lent) {
  const bool wrote = WriteHandedOver(w, pkts, lent);
  // Only where no other reader holds the queue: a second reader may wait
  // in the read itself, for packets that what is handed over here lets out.
  if (KORVEL_TRY(ReadQueue(q, f, cs, QueueWait::kNone, &w.room->frame)) || wrote) return true;
  {
    MutexLock l(w.mu);
    if (!w.pkts.empty() || w.stop) return true;
    w.parked = true;
  }
  Status s = w.dev->WaitOrNudge();
  {
    MutexLock l(w.mu);
    w.parked = false;
  }
  KORVEL_TRY(std::move(s));
  trace::Mark(trace::Stage::kDeviceWoke);
  return false;
}

void DeviceIO::WriterLoop(QueueWriter& w) {
  const FrameScope scope(w.room->frame);
  std::vector<std::span<uint8_t>> pkts;
  std::vector<std::atomic<uint32_t>*> lent;
  CutSpace& cs = w.room->cs;
  if (trace::kOn) trace::Name("wr" + std::to_string(w.queue));
  for (;;) {
    {
      MutexLock l(w.mu);
      while (!w.stop && (w.pkts.empty() || w.writing)) w.cv.Wait(w.mu);
    }
    trace::Mark(trace::Stage::kWriterWoke);
    if (!WriteHandedOver(w, pkts, lent)) {
      MutexLock l(w.mu);
      if (w.stop) return;
      continue;
    }
    // What the kernel answered (a flow's acknowledgements, or the data
    // they let out) goes on from here.
    if (w.dev->Polls()) Drain(w.queue, cs);
  }
}

bool DeviceIO::WriteHandedOver(QueueWriter& w, std::vector<std::span<uint8_t>>& pkts,
                               std::vector<std::atomic<uint32_t>*>& lent) {
  {
    MutexLock l(w.mu);
    if (w.stop) {
      // What was not written yet goes, and its readers with it.
      GiveBack(w.lent);
      w.lent.clear();
      w.pkts.clear();
      return false;
    }
    if (w.pkts.empty() || w.writing) return false;
    std::swap(pkts, w.pkts);
    std::swap(lent, w.lent);
    w.writing = true;
  }
  // Joined where they lie in the readers' sets, which stay until they
  // are given back below.
  Joiner& j = *w.room->joiner;
  for (std::span<uint8_t> pkt : pkts) {
    if (j.Add(pkt)) continue;
    FlushJoined(j, w.dev);
    if (!j.Add(pkt)) (void)w.dev->Write(pkt);
  }
  FlushJoined(j, w.dev);
  pkts.clear();
  GiveBack(lent);
  lent.clear();
  MutexLock l(w.mu);
  w.writing = false;
  return true;
}

void DeviceIO::WriteDevice(std::span<uint8_t> pkt) {
  // TCP, what joins, goes to the writers; the rest (an echo, a datagram:
  // a flow is one or the other for its life) is written at once, through
  // the queue of its flow, without the hand-over's wait.
  if (!writers_.empty() && IsTCP(pkt)) {
    // Where it lies: the reader's set is lent to the writer at the
    // batch's end (HandOver).
    writers_[QueueIndex(pkt)]->staged.push_back(pkt);
    return;
  }
  Joiner* j = tl_joiner;
  if (j == nullptr || !writers_.empty()) {
    WriteQueue(QueueIndex(pkt), pkt);
    return;
  }
  // Joined where it lies: the batch it came in stays until the joiner is
  // flushed at the batch's end.
  if (j->Add(pkt)) return;
  // Another flow, or no TCP to join: what is held goes first, in order.
  FlushJoined(*j, nullptr);
  if (!j->Add(pkt)) WriteQueue(QueueIndex(pkt), pkt);
}

void DeviceIO::FlushJoined(Joiner& j, Device* dev) {
  if (j.Empty()) return;
  const std::span<const Joiner::Part> seg = j.Take();
  if (dev) {
    (void)dev->WriteVnet(seg);
    trace::Mark(trace::Stage::kDeviceWritten);
  } else {
    WriteQueue(QueueIndex(seg[1]), seg);
  }
}

void DeviceIO::HandOver(std::atomic<uint32_t>& lent) {
  // A writer that is behind holds the reader back at its next set (how
  // far it may fall behind is the sets' room), as a full device queue.
  for (auto& wp : writers_) {
    QueueWriter& w = *wp;
    if (w.staged.empty()) continue;
    bool inline_write = false, nudge = false;
    {
      MutexLock l(w.mu);
      if (w.by_reader) {
        // Written by the queue's reader, which is woken only where it
        // waits: it comes to these before it waits again.
        if (!w.stop) {
          w.pkts.insert(w.pkts.end(), w.staged.begin(), w.staged.end());
          w.lent.push_back(&lent);
          lent.fetch_add(1, std::memory_order_relaxed);
          nudge = std::exchange(w.parked, false);
        }
      } else if (w.staged.size() == 1 && w.pkts.empty() && !w.writing && !w.stop) {
        // Nothing to join it with, and nothing of the writer's before it.
        w.writing = inline_write = true;
      } else if (!w.stop) {
        w.pkts.insert(w.pkts.end(), w.staged.begin(), w.staged.end());
        w.lent.push_back(&lent);
        lent.fetch_add(1, std::memory_order_relaxed);
      }
    }
    if (w.by_reader) {
      if (nudge) w.dev->Nudge();
      trace::Mark(trace::Stage::kHandedOver);
    } else if (inline_write) {
      WriteQueue(w.queue, w.staged.front());
      bool more = false;
      {
        MutexLock l(w.mu);
        w.writing = false;
        more = !w.pkts.empty();
      }
      if (more) w.cv.NotifyOne();
    } else {
      w.cv.NotifyOne();
      trace::Mark(trace::Stage::kHandedOver);
    }
    w.staged.clear();
  }
}

void DeviceIO::DrainWritten(CutSpace& cs, bool lone) {
  const uint64_t wrote = std::exchange(tl_wrote, 0);
  const bool tcp = std::exchange(tl_wrote_tcp, false);
  bool took = false;
  for (uint64_t w = wrote; w != 0; w &= w - 1)
    took |= Drain(static_cast<size_t>(std::countr_zero(w)), cs);
  if (!took && lone && !tcp && wrote != 0 && await_answers_) (void)AwaitAnswer(wrote, cs);
}

bool DeviceIO::Drain(size_t q, CutSpace& cs) {
  if (q >= turns_.size()) return false;
  Frame& f = ThreadFrame();
  // A few reads at most: the queue's own readers take a longer run.
  bool took = false;
  for (int i = 0; i < 8; ++i) {
    Result<bool> r = ReadQueue(q, f, cs, QueueWait::kNone);
    if (!r || !*r) break;
    took = true;
  }
  return took;
}

bool DeviceIO::AwaitAnswer(uint64_t wrote, CutSpace& cs) {
  if (tl_misses >= kMissesToStop) {
    if (++tl_passes < kPassesToRetry) return false;
    tl_passes = 0;
  }
  const auto until = std::chrono::steady_clock::now() + kAnswerWait;
  do {
    for (uint64_t w = wrote; w != 0; w &= w - 1) {
      if (!Drain(static_cast<size_t>(std::countr_zero(w)), cs)) continue;
      tl_misses = 0;
      return true;
    }
    // The program the packet woke (the answer's sender) is often queued on
    // this very core: it runs first.
    ::sched_yield();
  } while (!d_.Stopping() && std::chrono::steady_clock::now() < until);
  tl_misses = std::min(tl_misses + 1, kMissesToStop);
  return false;
}

size_t DeviceIO::QueueIndex(std::span<const uint8_t> pkt) {
  // The kernel reads a flow out of the queue its packets were last written
  // to: writing each flow through one queue keeps it on that queue's
  // reader both ways.
  if (queues_.empty()) return 0;
  return flow_queues_.For(FlowHash(pkt));
}

void DeviceIO::WriteQueue(size_t i, std::span<const uint8_t> pkt) {
  Device* d = QueueAt(i);
  (void)d->Write(pkt);
  NoteWrite(d, i, IsTCP(pkt));
}

void DeviceIO::WriteQueue(size_t i, std::span<const Joiner::Part> seg) {
  Device* d = QueueAt(i);
  (void)d->WriteVnet(seg);
  NoteWrite(d, i, true);
}

void DeviceIO::UseJoiner(Joiner* j) { tl_joiner = j; }

void DeviceIO::SetDevice(std::unique_ptr<Device> d, int mtu) {
  device_ = std::move(d);
  send_.SetDevice(device_.get(), static_cast<size_t>(mtu));
}

std::vector<Device*> DeviceIO::Readers() const {
  std::vector<Device*> out;
  if (device_) out.push_back(device_.get());
  for (const auto& q : queues_) out.push_back(q.get());
  return out;
}

void DeviceIO::StartWriters() {
  turns_.clear();
  for (size_t i = 0; i < Readers().size(); ++i) turns_.push_back(std::make_unique<QueueTurns>());
  flow_queues_.Reset(Readers().size());
  // A device that asks for its readers gets them on each busy queue.
  spare_.Reset(Readers().size(), device_ && device_->ReadersPerQueue() > 0 ? 0 : UsableCores());
  if (queues_.empty() || !device_->TakesSegments()) return;
  for (Device* d : Readers()) {
    auto w = std::make_unique<QueueWriter>();
    w->queue = writers_.size();
    w->dev = d;
    w->room = send_.NewRoom(true);
    writers_.push_back(std::move(w));
  }
  // A queue's first reader writes for a device that can be nudged: one
  // thread a queue then takes both the packets handed over and the
  // kernel's answers to them, one wake-up where two threads took two.
  for (auto& w : writers_) {
    w->by_reader = w->dev->Nudges();
    if (!w->by_reader) w->thread = std::thread([this, p = w.get()] { WriterLoop(*p); });
  }
}

void DeviceIO::AllocateReaders() {
  // With one core, waiting there would only keep the answer's sender off it.
  await_answers_ = UsableCores() > 1;
  rooms_.clear();
  for (Device* d : Readers()) {
    std::vector<std::unique_ptr<Room>>& rooms = rooms_.emplace_back();
    for (size_t k = 0; k < ThreadsPerQueue(d); ++k) rooms.push_back(send_.NewRoom(false));
  }
}

void DeviceIO::Stop() {
  for (Device* d : Readers()) (void)d->Close();
  // A second reader standing by goes, and sees the stop.
  spare_.End();
  for (auto& w : writers_) {
    {
      MutexLock l(w->mu);
      w->stop = true;
    }
    w->cv.NotifyAll();
  }
}

void DeviceIO::JoinWriters() {
  for (auto& w : writers_)
    if (w->thread.joinable()) w->thread.join();
}

void DeviceIO::ResetDevice() {
  writers_.clear();
  turns_.clear();
  queues_.clear();
  send_.SetDevice(nullptr, send_.mtu());
  device_.reset();
}

size_t DeviceIO::ThreadsPerQueue(const Device* dev) const {
  if (!dev->Polls() || !dev->TakesSegments()) return 1;
  if (const size_t asked = dev->ReadersPerQueue()) return asked;
  return UsableCores() >= SpareReaders::kCoresPerBusyQueue ? 2 : 1;
}

namespace {

bool IsTCP(std::span<const uint8_t> p) {
  if (p.size() < 40) return false;
  return (p[0] >> 4 == 4 && p[9] == 6) || (p[0] >> 4 == 6 && p[6] == 6);
}

void NoteWrite(const Device* d, size_t i, bool tcp) {
  trace::Mark(trace::Stage::kDeviceWritten);
  if (d->Polls() && i < 64) {
    tl_wrote |= uint64_t{1} << i;
    tl_wrote_tcp = tl_wrote_tcp || tcp;
  }
}

void GiveBack(std::span<std::atomic<uint32_t>* const> lent) {
  for (std::atomic<uint32_t>* n : lent)
    if (n->fetch_sub(1, std::memory_order_release) == 1) n->notify_all();
}

}  // namespace
}  // namespace korvel::dadaze::engine
