// Sending: an overlay packet routed to its tunnel, its counter taken and
// sealed, and the datagram sent in its tunnel's turn; the large reads of a
// device cut into runs of datagrams for one tunnel, sealed side by side and
// sent a run per system call. The surface the components send through
// first, then what one device read takes: cut, routed, its counters
// reserved, sealed and sent.
#include "dadaze/engine/send.h"

#include <algorithm>
#include <cstring>

#include "dadaze/engine/path_counters.h"
#include "dadaze/engine/running_engine.h"
#include "dadaze/engine/trace.h"

namespace korvel::dadaze::engine {
namespace {
// The send lane of what this thread sends (see Sender::LaneScope).
thread_local size_t tl_lane = 0;

// The gateway of an unsafe route for a flow (Route), and a key's seal of
// a run (SealLone, SealReserved) with a copy of the key to seal it under.
IPAddr PickGateway(std::span<const Gateway> gws, const Packet& p);
size_t SealWith(crypto::AesGcm& key, uint8_t sub, uint32_t index, uint64_t first, uint8_t* base,
                size_t stride, size_t count, const size_t* lens);
HostInfo::SealSlot& TakeSlot(HostInfo& h, uint64_t hint) NO_THREAD_SAFETY_ANALYSIS;
}  // namespace

bool Sender::SendPayload(HostInfo& h, uint8_t sub, std::span<const uint8_t> payload) {
  if (payload.size() > kMaxPayload - 64) return false;
  Frame& f = ThreadFrame();
  if (!payload.empty()) std::memcpy(f.payload(), payload.data(), payload.size());
  return SendData(h, sub, f, payload.size());
}

void Sender::SendRaw(const Path& p, std::span<const uint8_t> datagram) {
  if (!p.relayed) {
    (void)SendDirect(p.addr, datagram);
    return;
  }
  HostPtr r = e().hosts.ByVpn(p.relay);
  if (!r || r->GetPath().relayed || datagram.size() > kMaxPayload - wire::kRelayIdSize) return;
  Frame& f = ThreadFrame();
  uint8_t* at = f.payload();
  wire::PutU32(at, p.relay_id);
  std::memcpy(at + wire::kRelayIdSize, datagram.data(), datagram.size());
  (void)SendData(*r, wire::kRelayed, f, wire::kRelayIdSize + datagram.size());
}

void Sender::Outbound(std::span<uint8_t> pkt, Frame& f) {
  HostPtr h = Route(pkt);
  if (h && SendData(*h, wire::kMessage, f, pkt.size()) && e().MessageMetrics())
    PathCounts().tx_message.Inc();
}

bool Sender::SendData(HostInfo& h, uint8_t sub, Frame& f, size_t len) {
  uint8_t* dg = f.payload() - wire::kHeaderSize;
  const Path p = h.GetPath();
  if (!p.relayed) return SealAndSend(h, sub, dg, len, p.addr);
  // Through a relay: the relay id and the datagram become the payload of a
  // frame on the tunnel to the relay, sealed in place in front of it. The
  // inner datagram's turn ends with its sealing: what orders it on the wire
  // is the relay tunnel's turn.
  HostPtr r = e().hosts.ByVpn(p.relay);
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

bool Sender::SealAndSend(HostInfo& h, uint8_t sub, uint8_t* dg, size_t len, const AddrPort& to) {
  Reservation r;
  const bool sealed = SealLone(h, sub, dg, len, r);
  AwaitTurn(h, r);
  const bool sent = sealed && SendDirect(to, std::span<const uint8_t>(
                                                 dg, wire::kHeaderSize + len + wire::kTagSize));
  HandOn(h, r);
  return sent;
}

bool Sender::SealLone(HostInfo& h, uint8_t sub, uint8_t* dg, size_t len, Reservation& r) {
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

bool Sender::SendDirect(const AddrPort& to, std::span<const uint8_t> dg) {
  const bool sent = d_.sockets().Send(to, dg);
  trace::Mark(trace::Stage::kSent);
  return sent;
}

void Sender::FromDevice(Frame& f, const VnetHdr& hdr, size_t n, CutSpace& cs) {
  Prepare(f, hdr, n, cs);
  SendPrepared(f, cs);
}

void Sender::Prepare(Frame& f, const VnetHdr& hdr, size_t n, CutSpace& cs) {
  constexpr size_t kDg = wire::kHeaderSize + wire::kTagSize;
  cs.Clear();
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

void Sender::RouteBatch(size_t n, CutSpace& cs) {
  // A run: datagrams for one tunnel and underlay address lying one after
  // the other, sealed together and sent in one call. The pieces of one
  // segment are one flow's: routed and judged once.
  // A tunnel's path is read once a read: its pieces all go where the
  // first went.
  cs.run.End();
  const HostInfo* last_host = nullptr;
  Path p;
  for (size_t i = 0; i < n; ++i) {
    std::span<uint8_t> pkt(cs.batch.data() + i * cs.stride + wire::kHeaderSize, cs.lens[i]);
    HostPtr h = Route(pkt, &cs.run);
    if (!h) continue;
    if (h.get() != last_host) {
      p = h->GetPath();
      last_host = h.get();
    }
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

HostPtr Sender::Route(std::span<uint8_t> pkt, FlowRun* run) {
  Packet p;
  if (!ParsePacket(pkt, false, p)) return nullptr;
  const Firewall& fw = d_.firewall();
  if (run != nullptr)
    if (const HostPtr* h = run->Continues(fw, p, false)) return *h;
  IPAddr to = p.remote;
  // Our own networks and the peer networks are reached at the host that
  // owns the address; the rest through the unsafe routes' gateways.
  if (!e().OwnNetworks().Contains(to) && !fw.InPeerNetworks(to)) {
    std::span<const Gateway> gws = routes_ ? routes_->RoutesFor(to) : std::span<const Gateway>();
    if (gws.empty()) return nullptr;
    to = PickGateway(gws, p);
  }
  HostPtr h = e().hosts.ByVpn(to);
  if (!h) {
    if (!e().pki.State()->cs->IsOwnAddr(to)) e().hs.Start(to, pkt);
    return nullptr;
  }
  const Verdict v = run != nullptr ? run->Judge(fw, p, false, h->Peer(), SteadyNow, h)
                                   : fw.Drop(p, false, h->Peer(), SteadyNow());
  if (v != Verdict::kPass) {
    CountDrop(e().log, v, false, p);
    return nullptr;
  }
  return h;
}

void Sender::ReserveRuns(CutSpace& cs) {
  if (cs.relayed) return;
  for (CutSpace::Send& s : cs.sends) s.turn = Reserve(*s.host, s.count);
  cs.reserved = true;
}

void Sender::SendPrepared(Frame& f, CutSpace& cs) {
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
    if (s.sealed > 0 && e().MessageMetrics())
      PathCounts().tx_message.Add(static_cast<int64_t>(s.sealed));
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
      if (SendData(*s.host, wire::kMessage, f, pkt.size()) && e().MessageMetrics())
        PathCounts().tx_message.Inc();
      continue;
    }
    AwaitTurn(*s.host, s.turn);
    if (s.sealed > 0) {
      const size_t bytes = (s.sealed - 1) * cs.stride + cs.lens[s.first + s.sealed - 1] + kDg;
      (void)d_.sockets().SendSegments(
          s.to, std::span<const uint8_t>(cs.batch.data() + s.first * cs.stride, bytes), cs.stride);
      trace::Mark(trace::Stage::kSent);
    }
    HandOn(*s.host, s.turn);
  }
  cs.sends.clear();
}

Reservation Sender::Reserve(HostInfo& h, size_t count) {
  // The counters, each datagram its own, and the turn they are sent in,
  // under one lock; a counter taken but not sealed is skipped, as a
  // datagram lost.
  MutexLock l(h.tx_mu);
  return ReserveLocked(h, count);
}

Reservation Sender::ReserveLocked(HostInfo& h, size_t count) {
  if (!h.tx) return {};
  const uint64_t left = ((uint64_t{1} << 63) - 1) - h.tx_counter;
  Reservation r;
  r.count = static_cast<size_t>(std::min<uint64_t>(count, left));
  if (r.count == 0) return {};
  r.index = h.remote_index.load(std::memory_order_relaxed);
  r.first = h.tx_counter + 1;
  h.tx_counter += r.count;
  r.lane = Lane() % HostInfo::kLanes;
  r.ticket = h.lanes[r.lane].Take();
  r.slot = h.window_out.Open(r.first, r.count);
  return r;
}

size_t Sender::SealReserved(HostInfo& h, const Reservation& r, uint8_t sub, uint8_t* base,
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

void Sender::AwaitTurn(HostInfo& h, const Reservation& r) {
  if (r.count == 0) return;
  // The flow's order first, then the replay window's reach: each waits
  // only for counters taken before these.
  h.lanes[r.lane].Await(r.ticket);
  h.window_out.Await(r.first, r.first + r.count - 1);
}

void Sender::HandOn(HostInfo& h, const Reservation& r) {
  if (r.count == 0) return;
  h.window_out.Close(r.slot);
  h.lanes[r.lane].HandOn(r.ticket);
}

void CutSpace::Clear() {
  sends.clear();
  single = 0;
  relayed = false;
  reserved = false;
}

std::unique_ptr<Room> Sender::NewRoom(bool joins) const {
  constexpr size_t kDg = wire::kHeaderSize + wire::kTagSize;
  constexpr size_t kMaxPieces = 256;
  auto r = std::make_unique<Room>();
  r->cs.batch.resize(kMaxPieces * (mtu_ + kDg));
  r->cs.lens.resize(kMaxPieces);
  if (joins) r->joiner = std::make_unique<Joiner>();
  return r;
}

Sender::LaneScope::LaneScope(size_t q) : was_(tl_lane) { tl_lane = q + 1; }
Sender::LaneScope::~LaneScope() { tl_lane = was_; }

size_t Sender::Lane() { return tl_lane; }

namespace {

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
}  // namespace korvel::dadaze::engine
