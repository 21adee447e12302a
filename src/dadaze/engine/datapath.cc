// The two packet paths: overlay packets from the device out through their
// tunnels, and datagrams from the listener in to the handshake manager,
// the lighthouse, the relays or the device. Nothing here allocates: each
// thread works in its own frame, and keys and windows are the tunnel's.
#include "dadaze/engine/datapath.h"

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include "dadaze/engine/checksum.h"
#include "dadaze/engine/interface.h"
#include "dadaze/engine/metrics.h"
#include "dadaze/engine/trace.h"

namespace korvel::dadaze::engine {
namespace {

struct Counters {
  Metric& rx_message = Counter(metric::kRxMessage);
  Metric& tx_message = Counter(metric::kTxMessage);
  Metric& replayed = Counter(metric::kRxReplayed);
  Metric& invalid = Counter(metric::kRxInvalid);
  Metric& unknown = Counter(metric::kRxUnknownIndex);
  Metric& in_no_rule = Counter(metric::kDroppedNoRule);
  Metric& in_local = Counter(metric::kDroppedLocalAddr);
  Metric& in_remote = Counter(metric::kDroppedRemoteAddr);
  Metric& out_no_rule = Counter(metric::kOutDroppedNoRule);
  Metric& out_local = Counter(metric::kOutDroppedLocalAddr);
  Metric& out_remote = Counter(metric::kOutDroppedRemoteAddr);
};
Counters& C() {
  static Counters* const c = new Counters;
  return *c;
}

// Counts a drop, and says why at debug level.
void CountDrop(const Logger& log, Verdict v, bool incoming, const Packet& p) {
  if (log.Enabled(Level::kDebug))
    log.Debug(incoming ? "dropping inbound packet" : "dropping outbound packet",
              {{"fwPacket", PacketText(p)}, {"reason", std::string(VerdictText(v))}});
  Counters& c = C();
  switch (v) {
    case Verdict::kNoRule:
    case Verdict::kNoRuleNamingCA:
      (incoming ? c.in_no_rule : c.out_no_rule).Inc();
      break;
    case Verdict::kLocalAddr:
      (incoming ? c.in_local : c.out_local).Inc();
      break;
    case Verdict::kRemoteAddr:
    case Verdict::kRemoteNotHandled:
    case Verdict::kUnknownNetwork:
      (incoming ? c.in_remote : c.out_remote).Inc();
      break;
    case Verdict::kPass:
      break;
  }
}

// The gateway of an unsafe route for a flow: spread by weight over the
// route's gateways, one flow always to one gateway.
IPAddr PickGateway(std::span<const Gateway> gws, const Packet& p) {
  if (gws.size() == 1) return gws[0].addr;
  uint32_t total = 0;
  for (const Gateway& g : gws) total += static_cast<uint32_t>(g.weight);
  uint32_t h = 2166136261u;
  for (uint8_t b : p.local.As16()) h = (h ^ b) * 16777619u;
  for (uint8_t b : p.remote.As16()) h = (h ^ b) * 16777619u;
  h = (h ^ p.local_port) * 16777619u;
  h = (h ^ p.remote_port) * 16777619u;
  uint32_t pick = h % total;
  for (const Gateway& g : gws) {
    if (pick < static_cast<uint32_t>(g.weight)) return g.addr;
    pick -= static_cast<uint32_t>(g.weight);
  }
  return gws[0].addr;
}

}  // namespace

Frame& ThreadFrame() {
  thread_local std::unique_ptr<Frame> f = std::make_unique<Frame>();
  return *f;
}

size_t UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0)
    return static_cast<size_t>(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

int64_t SteadyNow() {
  // The coarse clock: a few milliseconds of resolution serve every timer
  // here, and it costs the packet path a fraction of the precise one.
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

void DataPath::SetFirewall(std::unique_ptr<Firewall> f) {
  MutexLock l(fw_mu_);
  fw_.store(f.get(), std::memory_order_release);
  firewalls_.push_back(std::move(f));
}

void DataPath::SetSocket(std::unique_ptr<UDPConn> c) {
  WriterLock l(udp_mu_);
  udp_ = std::move(c);
}

UDPConn* DataPath::Socket() {
  ReaderLock l(udp_mu_);
  return udp_.get();
}

void DataPath::ShutdownSocket() {
  ReaderLock l(udp_mu_);
  if (udp_) udp_->Shutdown();
}

void DataPath::ResetSocket() {
  WriterLock l(udp_mu_);
  udp_.reset();
}

uint16_t DataPath::ListenPort() const {
  ReaderLock l(udp_mu_);
  return udp_ ? udp_->Local().port : 0;
}

void DataPath::Stop() {
  {
    MutexLock l(wait_mu_);
    stopping_ = true;
  }
  wait_cv_.NotifyAll();
  ShutdownSocket();
  for (Device* d : Readers()) (void)d->Close();
  // A second reader standing by: it sees stopping_ once it has the lock.
  for (auto& t : turns_) {
    { MutexLock l(t->busy_mu); }
    t->busy_cv.NotifyAll();
  }
  for (auto& w : writers_) {
    {
      MutexLock l(w->mu);
      w->stop = true;
    }
    w->cv.NotifyAll();
  }
}

void DataPath::SendRaw(const Path& p, std::span<const uint8_t> datagram) {
  if (!p.relayed) {
    (void)SendDirect(p.addr, datagram);
    return;
  }
  HostPtr r = e_.hosts.ByVpn(p.relay);
  if (!r || r->GetPath().relayed || datagram.size() > kMaxPayload - wire::kRelayIdSize) return;
  Frame& f = ThreadFrame();
  uint8_t* at = f.payload();
  wire::PutU32(at, p.relay_id);
  std::memcpy(at + wire::kRelayIdSize, datagram.data(), datagram.size());
  (void)SendData(*r, wire::kRelayed, f, wire::kRelayIdSize + datagram.size());
}

namespace {
// Seals count datagrams at base, stride bytes apart, with key, the i-th
// under counter first + i: how many were sealed (the first ones).
size_t SealWith(crypto::AesGcm& key, uint8_t sub, uint32_t index, uint64_t first, uint8_t* base,
                size_t stride, size_t count, const size_t* lens) {
  size_t i = 0;
  for (; i < count; ++i)
    if (!wire::SealData(
            key,
            wire::Header{.type = wire::kData, .subtype = sub, .index = index, .counter = first + i},
            base + i * stride, lens[i]))
      break;
  return i;
}

// A copy of h's send key, locked: a free one, else one to wait for; its
// key is made when first wanted (none when that failed).
HostInfo::SealSlot& TakeSlot(HostInfo& h, uint64_t hint) NO_THREAD_SAFETY_ANALYSIS {
  HostInfo::SealSlot* slot = nullptr;
  for (HostInfo::SealSlot& s : h.tx_slots)
    if (s.mu.TryLock()) {
      slot = &s;
      break;
    }
  if (slot == nullptr) {
    slot = &h.tx_slots[hint % h.tx_slots.size()];
    slot->mu.Lock();
  }
  if (!slot->key) {
    Result<crypto::AesGcm> k = crypto::AesGcm::New(h.tx_secret);
    if (k) slot->key = std::move(*k);
  }
  return *slot;
}
}  // namespace

DataPath::Reservation DataPath::Reserve(HostInfo& h, size_t count) {
  // The counters, each datagram its own, and the turn they are sent in,
  // under one lock; a counter taken but not sealed is skipped, as a
  // datagram lost.
  MutexLock l(h.tx_mu);
  return ReserveLocked(h, count);
}

DataPath::Reservation DataPath::ReserveLocked(HostInfo& h, size_t count) {
  if (!h.tx) return {};
  const uint64_t left = ((uint64_t{1} << 63) - 1) - h.tx_counter;
  Reservation r;
  r.count = static_cast<size_t>(std::min<uint64_t>(count, left));
  if (r.count == 0) return {};
  r.index = h.remote_index.load(std::memory_order_relaxed);
  r.first = h.tx_counter + 1;
  h.tx_counter += r.count;
  r.ticket = h.send_turns.Take();
  return r;
}

size_t DataPath::SealReserved(HostInfo& h, const Reservation& r, uint8_t sub, uint8_t* base,
                              size_t stride, const size_t* lens) {
  if (r.count == 0) return 0;
  size_t sealed = 0;
  if (r.count == 1 || !h.tx_slots_ready.load(std::memory_order_acquire)) {
    // A lone datagram seals with the tunnel's own key: a copy would cost
    // more to make than it saves.
    MutexLock l(h.tx_mu);
    sealed = SealWith(*h.tx, sub, r.index, r.first, base, stride, r.count, lens);
  } else {
    // A run with a free copy of the key, beside other threads' runs.
    HostInfo::SealSlot& slot = TakeSlot(h, r.first);
    slot.mu.AssertHeld();
    if (slot.key) sealed = SealWith(*slot.key, sub, r.index, r.first, base, stride, r.count, lens);
    slot.mu.Unlock();
  }
  if (sealed == 0) return 0;
  trace::Mark(trace::Stage::kSealed);
  h.sent.fetch_add(sealed, std::memory_order_relaxed);
  h.last_tx.store(SteadyNow(), std::memory_order_relaxed);
  return sealed;
}

void DataPath::AwaitTurn(HostInfo& h, const Reservation& r) {
  if (r.count > 0) h.send_turns.Await(r.ticket);
}

void DataPath::HandOn(HostInfo& h, const Reservation& r) {
  if (r.count > 0) h.send_turns.HandOn(r.ticket);
}

bool DataPath::SealLone(HostInfo& h, uint8_t sub, uint8_t* dg, size_t len, Reservation& r) {
  bool sealed = false;
  {
    MutexLock l(h.tx_mu);
    r = ReserveLocked(h, 1);
    sealed = r.count == 1 && SealWith(*h.tx, sub, r.index, r.first, dg, 0, 1, &len) == 1;
  }
  trace::Mark(trace::Stage::kSealed);
  if (sealed) {
    h.sent.fetch_add(1, std::memory_order_relaxed);
    h.last_tx.store(SteadyNow(), std::memory_order_relaxed);
  }
  return sealed;
}

bool DataPath::SealAndSend(HostInfo& h, uint8_t sub, uint8_t* dg, size_t len, const AddrPort& to) {
  Reservation r;
  const bool sealed = SealLone(h, sub, dg, len, r);
  AwaitTurn(h, r);
  const bool sent = sealed && SendDirect(to, std::span<const uint8_t>(
                                                 dg, wire::kHeaderSize + len + wire::kTagSize));
  HandOn(h, r);
  return sent;
}

bool DataPath::SendDirect(const AddrPort& to, std::span<const uint8_t> dg) {
  ReaderLock l(udp_mu_);
  const bool sent = udp_ && udp_->Send(to, dg).has_value();
  trace::Mark(trace::Stage::kSent);
  return sent;
}

bool DataPath::SendData(HostInfo& h, uint8_t sub, Frame& f, size_t len) {
  uint8_t* dg = f.payload() - wire::kHeaderSize;
  const Path p = h.GetPath();
  if (!p.relayed) return SealAndSend(h, sub, dg, len, p.addr);
  // Through a relay: the relay id and the datagram become the payload of a
  // frame on the tunnel to the relay, sealed in place in front of it. The
  // inner datagram's turn ends with its sealing: what orders it on the wire
  // is the relay tunnel's turn.
  HostPtr r = e_.hosts.ByVpn(p.relay);
  if (!r) return false;
  const Path rp = r->GetPath();
  if (rp.relayed) return false;
  Reservation inner;
  const bool sealed = SealLone(h, sub, dg, len, inner);
  AwaitTurn(h, inner);
  HandOn(h, inner);
  if (!sealed) return false;
  const size_t dg_len = wire::kHeaderSize + len + wire::kTagSize;
  uint8_t* id = dg - wire::kRelayIdSize;
  wire::PutU32(id, p.relay_id);
  uint8_t* outer = id - wire::kHeaderSize;
  return SealAndSend(*r, wire::kRelayed, outer, wire::kRelayIdSize + dg_len, rp.addr);
}

bool DataPath::SendPayload(HostInfo& h, uint8_t sub, std::span<const uint8_t> payload) {
  if (payload.size() > kMaxPayload - 64) return false;
  Frame& f = ThreadFrame();
  if (!payload.empty()) std::memcpy(f.payload(), payload.data(), payload.size());
  return SendData(h, sub, f, payload.size());
}

namespace {
// The UDP reader's joiner, when its device takes joined segments: packets
// that one read brought are joined per flow and written at its end.
thread_local Joiner* tl_joiner = nullptr;
// The readers (bits by index) this thread wrote to since its last drain.
thread_local uint64_t tl_wrote = 0;
}  // namespace

namespace {

// A hash of a packet's flow that both directions share (addresses and
// ports combined without order), to write a flow through one queue.
uint32_t FlowHash(std::span<const uint8_t> p) {
  if (p.size() < 20) return 0;
  uint32_t h = 0;
  size_t l4 = 0;
  uint8_t proto = 0;
  if (p[0] >> 4 == 4) {
    for (size_t i = 12; i < 16; ++i)
      h += uint32_t{static_cast<uint8_t>(p[i] ^ p[i + 4])} << (i % 4 * 8);
    for (size_t i = 12; i < 16; ++i) h += p[i] + p[i + 4];
    l4 = static_cast<size_t>(p[0] & 0x0f) * 4;
    proto = p[9];
  } else if (p.size() >= 40) {
    for (size_t i = 8; i < 24; ++i)
      h = h * 31 + static_cast<uint8_t>(p[i] ^ p[i + 16]) + p[i] + p[i + 16];
    l4 = 40;
    proto = p[6];
  }
  if ((proto == 6 || proto == 17) && p.size() >= l4 + 4) {
    const uint32_t a = uint32_t{p[l4]} << 8 | p[l4 + 1], b = uint32_t{p[l4 + 2]} << 8 | p[l4 + 3];
    h = h * 31 + (a ^ b) + a + b;
  }
  return h * 2654435761u;
}

bool IsTCP(std::span<const uint8_t> p) {
  if (p.size() < 40) return false;
  return (p[0] >> 4 == 4 && p[9] == 6) || (p[0] >> 4 == 6 && p[6] == 6);
}

}  // namespace

size_t DataPath::QueueIndex(std::span<const uint8_t> pkt) const {
  // The kernel reads a flow out of the queue its packets were last written
  // to: writing each flow through one queue keeps it on that queue's
  // reader both ways.
  if (queues_.empty()) return 0;
  return (FlowHash(pkt) >> 16) % (queues_.size() + 1);
}

void DataPath::WriteQueue(size_t i, std::span<const uint8_t> pkt, bool vnet) {
  Device* d = QueueAt(i);
  (void)(vnet ? d->WriteVnet(pkt) : d->Write(pkt));
  trace::Mark(trace::Stage::kDeviceWritten);
  if (d->Polls() && i < 64) tl_wrote |= uint64_t{1} << i;
}

DataPath::CutSpace DataPath::NewCutSpace() const {
  constexpr size_t kDg = wire::kHeaderSize + wire::kTagSize;
  constexpr size_t kMaxPieces = 256;
  return CutSpace{std::vector<uint8_t>(kMaxPieces * (mtu_ + kDg)), std::vector<size_t>(kMaxPieces)};
}

Result<bool> DataPath::ReadQueue(size_t q, Frame& f, CutSpace& cs, QueueWait wait) {
  Turns& t = *turns_[q];
  VnetHdr hdr;
  uint64_t ticket = 0;
  size_t n = 0;
  {
    if (wait != QueueWait::kNone) {
      t.read_mu.Lock();
    } else if (!t.read_mu.TryLock()) {
      return false;
    }
    const std::span<uint8_t> buf(f.payload(), kMaxPayload);
    Result<size_t> got = wait == QueueWait::kPacket ? QueueAt(q)->ReadVnet(buf, hdr)
                                                    : QueueAt(q)->TryReadVnet(buf, hdr);
    if (got && *got > 0) ticket = t.order.Take();
    // Busy from a segment on, calm again after kCalm reads without one.
    const bool segment = got && *got > 0 && hdr.gso_type != VnetHdr::kGsoNone;
    t.plain = segment ? 0 : t.plain + 1;
    if (got && t.busy_seen != segment && (segment || t.plain >= kCalm)) {
      t.busy_seen = segment;
      {
        MutexLock l(t.busy_mu);
        t.busy = segment;
      }
      if (segment) t.busy_cv.NotifyAll();
    }
    t.read_mu.Unlock();
    trace::Mark(got && *got > 0 ? trace::Stage::kDeviceRead : trace::Stage::kDeviceEmpty);
    n = KORVEL_TRY(std::move(got));
  }
  if (n == 0) return false;
  // Out of turn: cut and routed beside the queue's other readers. In turn:
  // the runs' counters taken, so that each tunnel's turns follow the order
  // read; then sealed out of turn again, and sent in their tunnels' turns.
  // A lone packet, or a read with a relayed part, is sent whole in turn.
  Prepare(f, hdr, n, cs);
  t.order.Await(ticket);
  const bool whole = cs.single > 0 || cs.relayed;
  if (whole) {
    SendPrepared(f, cs);
  } else {
    ReserveRuns(cs);
  }
  t.order.HandOn(ticket);
  if (!whole) SendPrepared(f, cs);
  return true;
}

void DataPath::Drain(size_t q, CutSpace& cs) {
  if (q >= turns_.size()) return;
  Frame& f = ThreadFrame();
  // A few reads at most: the queue's own readers take a longer run.
  for (int i = 0; i < 8; ++i) {
    Result<bool> r = ReadQueue(q, f, cs, QueueWait::kNone);
    if (!r || !*r) break;
  }
}

void DataPath::WriteDevice(std::span<const uint8_t> pkt) {
  // TCP, what joins, goes to the writers; the rest (an echo, a datagram:
  // a flow is one or the other for its life) is written at once, through
  // the queue of its flow, without the hand-over's wait.
  if (!writers_.empty() && IsTCP(pkt)) {
    Writer& w = *writers_[(FlowHash(pkt) >> 16) % writers_.size()];
    w.staged.insert(w.staged.end(), pkt.begin(), pkt.end());
    w.staged_ends.push_back(static_cast<uint32_t>(w.staged.size()));
    return;
  }
  Joiner* j = tl_joiner;
  if (j == nullptr || !writers_.empty()) {
    WriteQueue(QueueIndex(pkt), pkt, false);
    return;
  }
  if (j->Add(pkt)) return;
  // Another flow, or no TCP to join: what is held goes first, in order.
  FlushJoined(*j, nullptr);
  if (!j->Add(pkt)) WriteQueue(QueueIndex(pkt), pkt, false);
}

void DataPath::FlushJoined(Joiner& j, Device* dev) {
  if (j.Empty()) return;
  std::span<const uint8_t> seg = j.Take();
  if (dev) {
    (void)dev->WriteVnet(seg);
    trace::Mark(trace::Stage::kDeviceWritten);
  } else {
    WriteQueue(QueueIndex(seg.subspan(VnetHdr::kSize)), seg, true);
  }
}

void DataPath::StartWriters() {
  turns_.clear();
  for (size_t i = 0; i < Readers().size(); ++i) turns_.push_back(std::make_unique<Turns>());
  if (queues_.empty() || !device_->TakesSegments()) return;
  for (Device* d : Readers()) {
    auto w = std::make_unique<Writer>();
    w->queue = writers_.size();
    w->dev = d;
    writers_.push_back(std::move(w));
  }
  for (auto& w : writers_) w->thread = std::thread([this, p = w.get()] { WriterLoop(*p); });
}

void DataPath::HandOver() {
  // A writer this far behind drops what comes, as a full device queue.
  constexpr size_t kMaxHeld = size_t{8} << 20;
  for (auto& wp : writers_) {
    Writer& w = *wp;
    if (w.staged_ends.empty()) continue;
    bool inline_write = false;
    {
      MutexLock l(w.mu);
      if (w.staged_ends.size() == 1 && w.ends.empty() && !w.writing && !w.stop) {
        // Nothing to join it with, and nothing of the writer's before it.
        w.writing = inline_write = true;
      } else if (w.bytes.empty()) {
        std::swap(w.bytes, w.staged);
        std::swap(w.ends, w.staged_ends);
      } else if (w.bytes.size() < kMaxHeld) {
        const uint32_t base = static_cast<uint32_t>(w.bytes.size());
        w.bytes.insert(w.bytes.end(), w.staged.begin(), w.staged.end());
        for (uint32_t e : w.staged_ends) w.ends.push_back(base + e);
      }
    }
    if (inline_write) {
      WriteQueue(w.queue, w.staged, false);
      bool more = false;
      {
        MutexLock l(w.mu);
        w.writing = false;
        more = !w.ends.empty();
      }
      if (more) w.cv.NotifyOne();
    } else {
      w.cv.NotifyOne();
      trace::Mark(trace::Stage::kHandedOver);
    }
    w.staged.clear();
    w.staged_ends.clear();
  }
}

void DataPath::WriterLoop(Writer& w) {
  std::vector<uint8_t> bytes, join_buf(VnetHdr::kSize + Joiner::kMax);
  std::vector<uint32_t> ends;
  Joiner j(join_buf.data());
  CutSpace cs = NewCutSpace();
  if (trace::kOn) trace::Name("wr" + std::to_string(w.queue));
  for (;;) {
    {
      MutexLock l(w.mu);
      while (!w.stop && (w.ends.empty() || w.writing)) w.cv.Wait(w.mu);
      if (w.stop) return;
      std::swap(bytes, w.bytes);
      std::swap(ends, w.ends);
      w.writing = true;
    }
    trace::Mark(trace::Stage::kWriterWoke);
    uint32_t at = 0;
    for (uint32_t end : ends) {
      std::span<const uint8_t> pkt(bytes.data() + at, end - at);
      at = end;
      if (j.Add(pkt)) continue;
      FlushJoined(j, w.dev);
      if (!j.Add(pkt)) (void)w.dev->Write(pkt);
    }
    FlushJoined(j, w.dev);
    bytes.clear();
    ends.clear();
    {
      MutexLock l(w.mu);
      w.writing = false;
    }
    // What the kernel answered (a flow's acknowledgements, or the data
    // they let out) goes on from here.
    if (w.dev->Polls()) Drain(w.queue, cs);
  }
}

void DataPath::JoinWriters() {
  for (auto& w : writers_)
    if (w->thread.joinable()) w->thread.join();
}

void DataPath::UDPReader(UDPConn* conn) {
  // A reader per two cores or so, as many as a tunnel has key copies.
  const size_t n = std::clamp<size_t>(UsableCores() / 2, 1, HostInfo::kOpeners);
  udp_turns_.Reset();
  {
    MutexLock l(busy_mu_);
    busy_ = readers_end_ = false;
    busy_seen_ = false;
  }
  std::vector<std::thread> more;
  for (size_t k = 1; k < n; ++k) more.emplace_back([this, conn, k] { ReadLoop(conn, k); });
  ReadLoop(conn, 0);
  {
    MutexLock l(busy_mu_);
    readers_end_ = true;
  }
  busy_cv_.NotifyAll();
  for (std::thread& t : more) t.join();
}

void DataPath::ReadLoop(UDPConn* conn, size_t k) {
  // A batch of buffers for the thread's life; every datagram is handled in
  // place, and a busy listener is drained many datagrams per system call
  // (each buffer may hold many datagrams of one sender, coalesced).
  constexpr size_t kBatch = 16;
  std::vector<std::unique_ptr<Frame>> frames;
  std::vector<std::span<uint8_t>> bufs;
  for (size_t i = 0; i < kBatch; ++i) {
    frames.push_back(std::make_unique<Frame>());
    bufs.emplace_back(frames.back()->buf, sizeof frames.back()->buf);
  }
  size_t sizes[kBatch], segs[kBatch];
  AddrPort from[kBatch];
  // What was learnt of each datagram of a batch before its turn.
  struct Early {
    std::span<uint8_t> dg;
    size_t buf = 0;  // which buffer it came in
    wire::Header hdr;
    bool data = false;      // a data datagram whose tunnel was looked up
    HostInfo* h = nullptr;  // held in held below to the batch's end
    int opened = -1;
  };
  std::vector<Early> early;
  std::vector<HostPtr> held;
  CutSpace cs = NewCutSpace();
  std::vector<uint8_t> join_buf;
  std::optional<Joiner> joiner;
  if (trace::kOn) trace::Name("udp" + std::to_string(k));
  if (device_ && device_->TakesSegments() && writers_.empty()) {
    join_buf.resize(VnetHdr::kSize + Joiner::kMax);
    joiner.emplace(join_buf.data());
    tl_joiner = &*joiner;
  }
  while (!stopping_.load(std::memory_order_relaxed)) {
    if (k > 0) {
      MutexLock l(busy_mu_);
      while (!busy_ && !readers_end_) busy_cv_.Wait(busy_mu_);
      if (readers_end_) break;
    }
    uint64_t ticket = 0;
    Result<size_t> n = [&] {
      MutexLock l(read_mu_);
      Result<size_t> got = conn->RecvMany(bufs, sizes, from, segs);
      if (got) ticket = udp_turns_.Take();
      return got;
    }();
    trace::Mark(trace::Stage::kUdpRecv);
    if (!n) {
      // Only a shut-down listener (a stop or a rebind) ends the reader; any
      // other failure costs one datagram.
      if (conn->IsDown()) break;
      e_.log.Fault(Level::kDebug, "UDP read failed", n.error());
      continue;
    }
    // A read that came back full asks for the further readers; one that
    // came back nearly empty lets them stand by again.
    if ((*n >= kBatch / 2 || *n <= 2) &&
        busy_seen_.load(std::memory_order_relaxed) != (*n >= kBatch / 2)) {
      const bool busy = *n >= kBatch / 2;
      {
        MutexLock l(busy_mu_);
        busy_ = busy;
        busy_seen_.store(busy, std::memory_order_relaxed);
      }
      if (busy) busy_cv_.NotifyAll();
    }
    // Out of turn: each data datagram opened under this reader's copy of
    // its tunnel's key, one look-up a run of one tunnel's datagrams.
    early.clear();
    uint32_t last_index = 0;
    HostPtr last;
    for (size_t i = 0; i < *n; ++i) {
      const size_t seg = segs[i] > 0 ? segs[i] : sizes[i];
      for (size_t off = 0; off < sizes[i]; off += seg) {
        Early& d = early.emplace_back();
        d.dg = bufs[i].subspan(off, std::min(seg, sizes[i] - off));
        d.buf = i;
        std::optional<wire::Header> hdr = wire::ReadHeader(d.dg);
        if (!hdr || hdr->type != wire::kData) continue;
        d.hdr = *hdr;
        d.data = true;
        if (!last || last_index != hdr->index) {
          last = e_.hosts.ByIndex(hdr->index);
          last_index = hdr->index;
          if (last) held.push_back(last);
        }
        d.h = last.get();
        if (d.h && d.h->rx_copies_ready.load(std::memory_order_acquire) &&
            d.dg.size() >= wire::kHeaderSize + wire::kTagSize)
          d.opened = wire::OpenData(d.h->rx_copies[k], d.dg) ? 1 : 0;
      }
    }
    last.reset();
    udp_turns_.Await(ticket);
    // In turn: the rest, datagram by datagram as they came. A tunnel looked
    // up out of turn serves only while no handshake or other message came
    // between (one may have put a new tunnel at its index).
    bool fresh = false;
    size_t checked_buf = kBatch;
    bool overlay = false;
    for (Early& d : early) {
      if (!d.data) {
        fresh = false;
        Inbound(d.dg, Path{.addr = from[d.buf]});
        continue;
      }
      if (d.buf != checked_buf) {
        checked_buf = d.buf;
        overlay = FromOverlay(Path{.addr = from[d.buf]});
      }
      if (overlay) {
        C().invalid.Inc();
        continue;
      }
      if (!fresh || !last || last->local_index != d.hdr.index) {
        last = e_.hosts.ByIndex(d.hdr.index);
        fresh = true;
      }
      if (last && last->stage.load() == Stage::kClosed) last.reset();
      InboundData(last, d.hdr, d.dg, Path{.addr = from[d.buf]}, d.h == last.get() ? d.opened : -1);
      // What else a tunnel carries may close it or set up another.
      if (!last || d.hdr.subtype != wire::kMessage) fresh = false;
    }
    last.reset();
    held.clear();
    if (joiner) FlushJoined(*joiner, nullptr);
    HandOver();
    udp_turns_.HandOn(ticket);
    // What the kernel answered to the packets written goes on from here,
    // with no reader to wake: an echo's reply, a flow's acknowledgement.
    for (uint64_t w = std::exchange(tl_wrote, 0); w != 0; w &= w - 1)
      Drain(static_cast<size_t>(std::countr_zero(w)), cs);
  }
  tl_joiner = nullptr;
}

std::vector<Device*> DataPath::Readers() const {
  std::vector<Device*> out;
  if (device_) out.push_back(device_.get());
  for (const auto& q : queues_) out.push_back(q.get());
  return out;
}

void DataPath::DeviceReader(Device* dev, size_t k) {
  Frame& f = ThreadFrame();
  // The pieces of one large read, each sealed in place where it lies and
  // sent with its neighbours (allocated once).
  CutSpace cs = NewCutSpace();
  const std::vector<Device*> readers = Readers();
  const size_t q =
      static_cast<size_t>(std::find(readers.begin(), readers.end(), dev) - readers.begin());
  const bool polls = dev->Polls() && q < turns_.size();
  if (trace::kOn) trace::Name("dev" + std::to_string(q));
  const std::span<uint8_t> buf(f.payload(), kMaxPayload);
  // One read and what it brought sent on: true; none (the wait ended):
  // false. A device that polls is read in turns (by its readers and the
  // threads that wrote to it) and waited for outside them.
  // A device whose reads wait in the kernel is waited for in the read
  // itself, in the queue's turn: one system call a packet.
  const bool blocks = polls && dev->BlocksInRead();
  auto once = [&]() -> Result<bool> {
    if (!polls) {
      VnetHdr hdr;
      const size_t n = KORVEL_TRY(dev->ReadVnet(buf, hdr));
      trace::Mark(trace::Stage::kDeviceRead);
      FromDevice(f, hdr, n, cs);
      return true;
    }
    if (k > 0) {
      Turns& t = *turns_[q];
      MutexLock l(t.busy_mu);
      while (!t.busy && !stopping_.load()) t.busy_cv.Wait(t.busy_mu);
    }
    if (stopping_.load()) return Fail(kErrDeviceClosed);
    if (blocks) return ReadQueue(q, f, cs, QueueWait::kPacket);
    if (KORVEL_TRY(ReadQueue(q, f, cs, QueueWait::kTurn))) return true;
    KORVEL_TRY(dev->Wait());
    trace::Mark(trace::Stage::kDeviceWoke);
    return false;
  };
  bool told = false;
  while (!stopping_.load(std::memory_order_relaxed)) {
    Result<bool> r = once();
    if (r) {
      if (*r) told = false;
      continue;
    }
    if (Is(r.error(), kErrDeviceClosed) || stopping_.load()) return;
    // A failing device is retried, and reported once until it reads again.
    if (!told) e_.log.Fault(Level::kError, "Device read failed", r.error());
    told = true;
    MutexLock l(wait_mu_);
    if (!stopping_.load()) (void)wait_cv_.WaitFor(wait_mu_, std::chrono::milliseconds(100));
  }
}

void DataPath::Prepare(Frame& f, const VnetHdr& hdr, size_t n, CutSpace& cs) {
  constexpr size_t kDg = wire::kHeaderSize + wire::kTagSize;
  cs.sends.clear();
  cs.single = 0;
  cs.relayed = false;
  cs.reserved = false;
  std::span<uint8_t> in(f.payload(), n);
  if (hdr.gso_type == VnetHdr::kGsoNone) {
    // One packet, perhaps with its checksum to complete: routed, sealed and
    // sent as it is sent.
    if (Complete(hdr, in)) cs.single = n;
    return;
  }
  const size_t piece = PieceSize(hdr, in, mtu_);
  if (piece == 0) return;
  cs.stride = piece + kDg;
  const size_t k = Cut(hdr, in, mtu_, cs.batch.data() + wire::kHeaderSize, cs.stride,
                       std::min(cs.lens.size(), cs.batch.size() / cs.stride), cs.lens.data());
  RouteBatch(k, cs);
}

void DataPath::ReserveRuns(CutSpace& cs) {
  if (cs.relayed) return;
  for (CutSpace::Send& s : cs.sends) s.turn = Reserve(*s.host, s.count);
  cs.reserved = true;
}

void DataPath::SendPrepared(Frame& f, CutSpace& cs) {
  constexpr size_t kDg = wire::kHeaderSize + wire::kTagSize;
  if (cs.single > 0) {
    Outbound(std::span<uint8_t>(f.payload(), cs.single), f);
    return;
  }
  // Each send's counters are taken in the order the sends go, so that a
  // thread waiting for a tunnel's turn only ever waits for counters taken
  // before its own: the turns can't wait on each other in a circle. The
  // runs of a read that has no relayed part may have been taken already
  // (ReserveRuns, in the queue's turn); they are sealed first, all of
  // them, so that the turns are waited for as late as can be.
  const auto seal = [&](CutSpace::Send& s) {
    uint8_t* at = cs.batch.data() + s.first * cs.stride;
    s.sealed = SealReserved(*s.host, s.turn, wire::kMessage, at, cs.stride, &cs.lens[s.first]);
    if (s.sealed > 0 && e_.MessageMetrics()) C().tx_message.Add(static_cast<int64_t>(s.sealed));
  };
  if (cs.reserved)
    for (CutSpace::Send& s : cs.sends) seal(s);
  for (CutSpace::Send& s : cs.sends) {
    if (!cs.reserved && !s.relayed) {
      s.turn = Reserve(*s.host, s.count);
      seal(s);
    }
    if (s.relayed) {
      // Through a relay: one at a time, in the frame that has room for it.
      const std::span<const uint8_t> pkt(cs.batch.data() + s.first * cs.stride + wire::kHeaderSize,
                                         cs.lens[s.first]);
      std::memcpy(f.payload(), pkt.data(), pkt.size());
      if (SendData(*s.host, wire::kMessage, f, pkt.size()) && e_.MessageMetrics())
        C().tx_message.Inc();
      continue;
    }
    AwaitTurn(*s.host, s.turn);
    if (s.sealed > 0) {
      const size_t bytes = (s.sealed - 1) * cs.stride + cs.lens[s.first + s.sealed - 1] + kDg;
      ReaderLock l(udp_mu_);
      if (udp_)
        (void)udp_->SendSegments(
            s.to, std::span<const uint8_t>(cs.batch.data() + s.first * cs.stride, bytes),
            cs.stride);
      trace::Mark(trace::Stage::kSent);
    }
    HandOn(*s.host, s.turn);
  }
  cs.sends.clear();
}

void DataPath::FromDevice(Frame& f, const VnetHdr& hdr, size_t n, CutSpace& cs) {
  Prepare(f, hdr, n, cs);
  SendPrepared(f, cs);
}

HostPtr DataPath::Route(std::span<uint8_t> pkt) {
  Packet p;
  if (!ParsePacket(pkt, false, p)) return nullptr;
  IPAddr to = p.remote;
  // Our own networks and the peer networks are reached at the host that
  // owns the address; the rest through the unsafe routes' gateways.
  const Firewall& fw = firewall();
  if (!e_.OwnNetworks().Contains(to) && !fw.InPeerNetworks(to)) {
    std::span<const Gateway> gws = device_ ? device_->RoutesFor(to) : std::span<const Gateway>();
    if (gws.empty()) return nullptr;
    to = PickGateway(gws, p);
  }
  HostPtr h = e_.hosts.ByVpn(to);
  if (!h) {
    if (!e_.pki.State()->cs->IsOwnAddr(to)) e_.hs.Start(to, pkt);
    return nullptr;
  }
  const Verdict v = fw.Drop(p, false, h->Peer(), SteadyNow());
  if (v != Verdict::kPass) {
    CountDrop(e_.log, v, false, p);
    return nullptr;
  }
  return h;
}

void DataPath::Outbound(std::span<uint8_t> pkt, Frame& f) {
  HostPtr h = Route(pkt);
  if (h && SendData(*h, wire::kMessage, f, pkt.size()) && e_.MessageMetrics()) C().tx_message.Inc();
}

void DataPath::RouteBatch(size_t n, CutSpace& cs) {
  // A run: datagrams for one tunnel and underlay address lying one after
  // the other, sealed together and sent in one call.
  for (size_t i = 0; i < n; ++i) {
    std::span<uint8_t> pkt(cs.batch.data() + i * cs.stride + wire::kHeaderSize, cs.lens[i]);
    HostPtr h = Route(pkt);
    if (!h) continue;
    const Path p = h->GetPath();
    if (p.relayed) {
      cs.relayed = true;
      cs.sends.push_back({.host = std::move(h), .first = i, .count = 1, .relayed = true});
      continue;
    }
    CutSpace::Send* last = cs.sends.empty() ? nullptr : &cs.sends.back();
    if (last && !last->relayed && last->host == h && last->to == p.addr &&
        last->first + last->count == i) {
      ++last->count;
      continue;
    }
    cs.sends.push_back({.host = std::move(h), .to = p.addr, .first = i, .count = 1});
  }
}

bool DataPath::FromOverlay(const Path& from) {
  // The underlay never carries overlay addresses: a datagram whose sender
  // lies inside the overlay (or a peer network) came through a tunnel
  // already.
  if (from.relayed ||
      !(e_.OwnNetworks().Contains(from.addr.ip) || firewall().InPeerNetworks(from.addr.ip)))
    return false;
  e_.log.Debug("Refusing to process double encrypted packet", {{"from", from.addr.String()}});
  return true;
}

void DataPath::Inbound(std::span<uint8_t> buf, const Path& from) {
  std::optional<wire::Header> hdr = wire::ReadHeader(buf);
  if (!hdr) return;
  if (FromOverlay(from)) {
    C().invalid.Inc();
    return;
  }
  switch (hdr->type) {
    case wire::kHandshake1:
      e_.hs.OnMsg1(buf, from);
      return;
    case wire::kHandshake2:
      e_.hs.OnMsg2(buf, from);
      return;
    case wire::kData:
      InboundData(e_.hosts.ByIndex(hdr->index), *hdr, buf, from, -1);
      return;
    default:
      return;
  }
}

void DataPath::InboundData(const HostPtr& h, const wire::Header& hdr, std::span<uint8_t> buf,
                           const Path& from, int opened) {
  if (!h) {
    C().unknown.Inc();
    return;
  }
  if (buf.size() < wire::kHeaderSize + wire::kTagSize) {
    C().invalid.Inc();
    return;
  }
  const size_t len = buf.size() - wire::kHeaderSize - wire::kTagSize;
  {
    MutexLock l(h->rx_mu);
    if (!h->rx) return;  // our first message still waits for its answer
    if (!h->window.Check(hdr.counter)) {
      C().replayed.Inc();
      return;
    }
    if (opened < 0) opened = wire::OpenData(*h->rx, buf) ? 1 : 0;
    if (opened == 0) {
      C().invalid.Inc();
      return;
    }
    h->window.Update(hdr.counter);
  }
  trace::Mark(trace::Stage::kOpened);
  HandleData(h, hdr, buf, len, from);
}

void DataPath::HandleData(const HostPtr& h, const wire::Header& hdr, std::span<uint8_t> buf,
                          size_t len, const Path& from) {
  h->last_rx.store(SteadyNow(), std::memory_order_relaxed);
  const Stage stage = h->stage.load();
  if (stage == Stage::kUnconfirmed) {
    e_.hs.Confirm(h);
  } else if (stage != Stage::kEstablished) {
    return;
  }
  // The peer moved (a new underlay address, or a direct path after a
  // relayed one): answer where its authentic datagrams come from.
  if (h->GetPath() != from) h->SetPath(from);
  std::span<uint8_t> payload = buf.subspan(wire::kHeaderSize, len);
  switch (hdr.subtype) {
    case wire::kMessage:
      Deliver(h, payload);
      return;
    case wire::kTestRequest:
      (void)SendPayload(*h, wire::kTestReply, payload);
      return;
    case wire::kTestReply:
      h->test_sent.store(0);
      return;
    case wire::kClose:
      e_.CloseHost(h, false, "the peer closed it");
      return;
    case wire::kLighthouse:
      e_.lh->OnMessage(h, payload);
      return;
    case wire::kRelayControl:
      e_.relay.OnControl(h, payload);
      return;
    case wire::kRelayed:
      if (!from.relayed) e_.relay.OnFrame(h, buf, len);
      return;
    default:
      return;  // kConfirm and subtypes of later versions
  }
}

void DataPath::Deliver(const HostPtr& h, std::span<uint8_t> pkt) {
  Packet p;
  if (!ParsePacket(pkt, true, p)) return;
  const Verdict v = firewall().Drop(p, true, h->Peer(), SteadyNow());
  if (v != Verdict::kPass) {
    CountDrop(e_.log, v, true, p);
    return;
  }
  if (e_.MessageMetrics()) C().rx_message.Inc();
  if (device_) {
    WriteDevice(pkt);
  } else {
    EchoReply(pkt);
  }
}

// Without a device the engine answers echo requests to its own addresses,
// so that a lighthouse or relay can be pinged through its tunnels.
void DataPath::EchoReply(std::span<const uint8_t> pkt) {
  if (pkt.size() > kMaxPayload) return;
  Frame& f = ThreadFrame();
  uint8_t* r = f.payload();
  std::memcpy(r, pkt.data(), pkt.size());
  const int version = pkt[0] >> 4;
  Packet p;
  if (!ParsePacket(pkt, true, p) || !e_.pki.State()->cs->IsOwnAddr(p.local)) return;
  if (version == 4) {
    const size_t ihl = static_cast<size_t>(r[0] & 0x0f) * 4;
    if (r[9] != 1 || pkt.size() < ihl + 8 || r[ihl] != 8) return;  // ICMP echo request
    uint8_t tmp[4];
    std::memcpy(tmp, r + 12, 4);
    std::memcpy(r + 12, r + 16, 4);
    std::memcpy(r + 16, tmp, 4);
    r[8] = 64;  // TTL
    r[10] = r[11] = 0;
    const uint16_t ipsum = ChecksumFold(ChecksumAdd(r, ihl));
    r[10] = static_cast<uint8_t>(ipsum >> 8);
    r[11] = static_cast<uint8_t>(ipsum);
    r[ihl] = 0;  // echo reply
    r[ihl + 2] = r[ihl + 3] = 0;
    const uint16_t sum = ChecksumFold(ChecksumAdd(r + ihl, pkt.size() - ihl));
    r[ihl + 2] = static_cast<uint8_t>(sum >> 8);
    r[ihl + 3] = static_cast<uint8_t>(sum);
  } else if (version == 6) {
    if (pkt.size() < 48 || r[6] != 58 || r[40] != 128) return;  // ICMPv6 echo request
    uint8_t tmp[16];
    std::memcpy(tmp, r + 8, 16);
    std::memcpy(r + 8, r + 24, 16);
    std::memcpy(r + 24, tmp, 16);
    r[7] = 64;  // hop limit
    r[40] = 129;
    r[42] = r[43] = 0;
    const size_t icmp_len = pkt.size() - 40;
    uint32_t acc = ChecksumAdd(r + 8, 32);  // pseudo-header: addresses, length, next header
    acc += static_cast<uint32_t>(icmp_len >> 16) + static_cast<uint32_t>(icmp_len & 0xffff);
    acc += 58;
    const uint16_t sum = ChecksumFold(ChecksumAdd(r + 40, icmp_len, acc));
    r[42] = static_cast<uint8_t>(sum >> 8);
    r[43] = static_cast<uint8_t>(sum);
  } else {
    return;
  }
  Outbound(std::span<uint8_t>(r, pkt.size()), f);
}

}  // namespace korvel::dadaze::engine
