// Receiving: datagrams read from the listener a batch at a time, opened
// side by side by a few readers and handled in the order read: handshake
// messages to the handshake manager, data through the replay window and
// the firewall to the device (a run of one flow judged once, packets
// joined where they were opened), the lighthouse or the relays; without a
// device, an echo request to our own address answered. The readers' loop
// first, then a batch's steps in the order it takes them; the set-up
// last.
#include "dadaze/engine/receive.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "dadaze/engine/checksum.h"
#include "dadaze/engine/device_io.h"
#include "dadaze/engine/path_counters.h"
#include "dadaze/engine/running_engine.h"
#include "dadaze/engine/trace.h"

namespace korvel::dadaze::engine {
namespace {
// The UDP reader's run of its batch (UseRun).
thread_local FlowRun* tl_run = nullptr;
}  // namespace

void Receiver::UseRun(FlowRun* run) { tl_run = run; }

void Receiver::UDPReader(UDPConn* conn) {
  turns_.Reset();
  standby_.Reset();
  std::vector<std::thread> more;
  for (size_t k = 1; k < batches_.size(); ++k)
    more.emplace_back([this, conn, k] { ReadLoop(conn, *batches_[k], k); });
  ReadLoop(conn, *batches_[0], 0);
  standby_.End();
  for (std::thread& t : more) t.join();
}

void Receiver::ReadLoop(UDPConn* conn, UdpBatch& b, size_t k) {
  Room& room = *b.room;
  const FrameScope scope(room.frame);
  CutSpace& cs = room.cs;
  Joiner* const joiner = room.joiner.get();
  if (trace::kOn) trace::Name("udp" + std::to_string(k));
  dev_.UseJoiner(joiner);
  UseRun(&b.run);
  while (!d_.Stopping()) {
    if (k > 0 && !standby_.Await()) break;
    // The next set, once the writers gave back all of it they were lent.
    b.set = (b.set + 1) % UdpBatch::kSets;
    if (b.sets[b.set].bufs.empty()) b.set = 0;
    std::atomic<uint32_t>& lent = b.sets[b.set].lent;
    for (uint32_t n; (n = lent.load(std::memory_order_acquire)) != 0;)
      lent.wait(n, std::memory_order_acquire);
    uint64_t ticket = 0;
    Result<size_t> n = ReadBatch(b, ticket);
    trace::Mark(trace::Stage::kUdpRecv);
    if (!n) {
      // Only a shut-down listener (a stop or a rebind) ends the reader; any
      // other failure costs one datagram.
      if (conn->IsDown()) break;
      e().log.Fault(Level::kDebug, "UDP read failed", n.error());
      continue;
    }
    NoteLoad(*n);
    OpenEarly(b, *n, k);
    turns_.Await(ticket);
    HandleInTurn(b);
    if (joiner != nullptr) dev_.FlushJoined(*joiner, nullptr);
    dev_.HandOver(lent);
    turns_.HandOn(ticket);
    // What the kernel answered to the packets written goes on from here,
    // with no reader to wake: an echo's reply, a flow's acknowledgement;
    // after a lone datagram, the answer its receiver sends back too.
    dev_.DrainWritten(cs, b.early.size() == 1 && !standby_.Busy());
  }
  dev_.UseJoiner(nullptr);
  UseRun(nullptr);
}

Result<size_t> Receiver::ReadBatch(UdpBatch& b, uint64_t& ticket) {
  MutexLock l(read_mu_);
  Result<UdpSockets::Got> got = d_.sockets().Recv(b.bufs(), b.sizes, b.from, b.segs);
  if (!got) return Fail(got.error());
  ticket = turns_.Take();
  b.listener = got->listener;
  return got->count;
}

void Receiver::NoteLoad(size_t n) {
  // A read that filled every buffer left more waiting than one reader
  // takes at a time: it asks for the further readers. One that filled a
  // quarter or less lets them stand by again. Buffers, not datagrams, are
  // counted: a coalescing socket brings a busy sender's many datagrams in
  // each buffer, which one reader opens in turn well enough; each further
  // reader costs a wake-up at the sockets' lock every read (measured at
  // four and eight cores: fewer waits and less CPU per byte).
  if (n >= UdpBatch::kBatch) {
    standby_.Set(true);
  } else if (n * 4 <= UdpBatch::kBatch) {
    standby_.Set(false);
  }
}

void Receiver::OpenEarly(UdpBatch& b, size_t n, size_t k) {
  // Out of turn: each data datagram opened under this reader's copy of
  // its tunnel's key, one look-up a run of one tunnel's datagrams.
  b.early.clear();
  uint32_t last_index = 0;
  HostPtr last;
  for (size_t i = 0; i < n; ++i) {
    const size_t seg = b.segs[i] > 0 ? b.segs[i] : b.sizes[i];
    for (size_t off = 0; off < b.sizes[i]; off += seg) {
      UdpBatch::Early& d = b.early.emplace_back();
      d.dg = b.bufs()[i].subspan(off, std::min(seg, b.sizes[i] - off));
      d.buf = i;
      std::optional<wire::Header> hdr = wire::ReadHeader(d.dg);
      if (!hdr || hdr->type != wire::kData) continue;
      d.hdr = *hdr;
      d.data = true;
      if (!last || last_index != hdr->index) {
        last = e().hosts.ByIndex(hdr->index);
        last_index = hdr->index;
        if (last) b.held.push_back(last);
      }
      d.h = last.get();
      if (d.h && d.h->rx_copies_ready.load(std::memory_order_acquire) &&
          d.dg.size() >= wire::kHeaderSize + wire::kTagSize)
        d.opened = wire::OpenData(d.h->rx_copies[k], d.dg) ? 1 : 0;
    }
  }
}

void Receiver::HandleInTurn(UdpBatch& b) {
  // In turn: the rest, datagram by datagram as they came. A tunnel looked
  // up out of turn serves only while no handshake or other message came
  // between (one may have put a new tunnel at its index).
  HostPtr last;
  bool fresh = false;
  size_t checked_buf = UdpBatch::kBatch;
  bool overlay = false;
  for (UdpBatch::Early& d : b.early) {
    const Path from{.addr = b.from[d.buf]};
    if (!d.data) {
      fresh = false;
      Inbound(d.dg, from);
      continue;
    }
    if (d.buf != checked_buf) {
      checked_buf = d.buf;
      overlay = FromOverlay(from);
    }
    if (overlay) {
      PathCounts().invalid.Inc();
      continue;
    }
    if (!fresh || !last || last->local_index != d.hdr.index) {
      last = e().hosts.ByIndex(d.hdr.index);
      fresh = true;
    }
    if (last && last->stage.load() == Stage::kClosed) last.reset();
    InboundData(last, d.hdr, d.dg, from, d.h == last.get() ? d.opened : -1);
    // A tunnel's peer heard at the listener gets a socket of its own once
    // the tunnel's path is where it sends from.
    if (b.listener && last && last->stage.load() == Stage::kEstablished && last->GetPath() == from)
      d_.sockets().Connect(from.addr);
    // What else a tunnel carries may close it or set up another.
    if (!last || d.hdr.subtype != wire::kMessage) fresh = false;
  }
  last.reset();
  b.held.clear();
  b.run.End();
}

bool Receiver::FromOverlay(const Path& from) {
  // The underlay never carries overlay addresses: a datagram whose sender
  // lies inside the overlay (or a peer network) came through a tunnel
  // already.
  if (from.relayed ||
      !(e().OwnNetworks().Contains(from.addr.ip) || d_.firewall().InPeerNetworks(from.addr.ip)))
    return false;
  e().log.Debug("Refusing to process double encrypted packet", {{"from", from.addr.String()}});
  return true;
}

void Receiver::Inbound(std::span<uint8_t> buf, const Path& from) {
  std::optional<wire::Header> hdr = wire::ReadHeader(buf);
  if (!hdr) return;
  if (FromOverlay(from)) {
    PathCounts().invalid.Inc();
    return;
  }
  switch (hdr->type) {
    case wire::kHandshake1:
      e().hs.OnMsg1(buf, from);
      return;
    case wire::kHandshake2:
      e().hs.OnMsg2(buf, from);
      return;
    case wire::kData:
      InboundData(e().hosts.ByIndex(hdr->index), *hdr, buf, from, -1);
      return;
    default:
      return;
  }
}

void Receiver::InboundData(const HostPtr& h, const wire::Header& hdr, std::span<uint8_t> buf,
                           const Path& from, int opened) {
  if (!h) {
    PathCounts().unknown.Inc();
    return;
  }
  if (buf.size() < wire::kHeaderSize + wire::kTagSize) {
    PathCounts().invalid.Inc();
    return;
  }
  const size_t len = buf.size() - wire::kHeaderSize - wire::kTagSize;
  bool newest = false;
  {
    MutexLock l(h->rx_mu);
    if (!h->rx) return;  // our first message still waits for its answer
    if (!h->window.Check(hdr.counter)) {
      PathCounts().replayed.Inc();
      return;
    }
    if (opened < 0) opened = wire::OpenData(*h->rx, buf) ? 1 : 0;
    if (opened == 0) {
      PathCounts().invalid.Inc();
      return;
    }
    newest = hdr.counter > h->window.Top();
    h->window.Update(hdr.counter);
  }
  trace::Mark(trace::Stage::kOpened);
  HandleData(h, hdr, buf, len, from, newest);
}

void Receiver::HandleData(const HostPtr& h, const wire::Header& hdr, std::span<uint8_t> buf,
                          size_t len, const Path& from, bool newest) {
  h->last_rx.store(SteadyNow(), std::memory_order_relaxed);
  const Stage stage = h->stage.load();
  if (stage == Stage::kUnconfirmed) {
    e().hs.Confirm(h);
  } else if (stage != Stage::kEstablished) {
    return;
  }
  // The peer moved (a new underlay address, or a direct path after a
  // relayed one): answer where its latest authentic datagrams come from. A
  // datagram older than one already taken (sent before the move, and read
  // late, from the old endpoint's socket) doesn't move it back.
  if (newest && h->GetPath() != from) h->SetPath(from);
  std::span<uint8_t> payload = buf.subspan(wire::kHeaderSize, len);
  switch (hdr.subtype) {
    case wire::kMessage:
      Deliver(h, payload);
      return;
    case wire::kTestRequest:
      (void)send_.SendPayload(*h, wire::kTestReply, payload);
      return;
    case wire::kTestReply:
      h->test_sent.store(0);
      return;
    case wire::kClose:
      e().CloseHost(h, false, "the peer closed it");
      return;
    case wire::kLighthouse:
      e().lh->OnMessage(h, payload);
      return;
    case wire::kRelayControl:
      e().relay.OnControl(h, payload);
      return;
    case wire::kRelayed:
      if (!from.relayed) e().relay.OnFrame(h, buf, len);
      return;
    default:
      return;  // kConfirm and subtypes of later versions
  }
}

void Receiver::Deliver(const HostPtr& h, std::span<uint8_t> pkt) {
  Packet p;
  if (!ParsePacket(pkt, true, p)) return;
  FlowRun* const run = tl_run;
  const Firewall& fw = d_.firewall();
  const Verdict v = run != nullptr ? run->Judge(fw, p, true, h->Peer(), SteadyNow)
                                   : fw.Drop(p, true, h->Peer(), SteadyNow());
  if (v != Verdict::kPass) {
    CountDrop(e().log, v, true, p);
    return;
  }
  if (e().MessageMetrics()) PathCounts().rx_message.Inc();
  if (dev_.device()) {
    dev_.WriteDevice(pkt);
  } else {
    EchoReply(pkt);
  }
}

// Without a device the engine answers echo requests to its own addresses,
// so that a lighthouse or relay can be pinged through its tunnels.
void Receiver::EchoReply(std::span<const uint8_t> pkt) {
  if (pkt.size() > kMaxPayload) return;
  Frame& f = ThreadFrame();
  uint8_t* r = f.payload();
  std::memcpy(r, pkt.data(), pkt.size());
  const int version = pkt[0] >> 4;
  Packet p;
  if (!ParsePacket(pkt, true, p) || !e().pki.State()->cs->IsOwnAddr(p.local)) return;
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
  send_.Outbound(std::span<uint8_t>(r, pkt.size()), f);
}

void Receiver::AllocateReaders() {
  // A reader per two cores or so, as many as a tunnel has key copies; they
  // join what they write only where no writers do, and only a reader that
  // lends to writers fills more than one set.
  const size_t n = std::clamp<size_t>(UsableCores() / 2, 1, HostInfo::kOpeners);
  const size_t sets = dev_.Writes() ? UdpBatch::kSets : 1;
  batches_.clear();
  for (size_t k = 0; k < n; ++k) {
    auto b = std::make_unique<UdpBatch>();
    b->room = send_.NewRoom(dev_.ReaderJoins());
    for (size_t s = 0; s < sets; ++s) {
      UdpBatch::Set& set = b->sets[s];
      for (size_t i = 0; i < UdpBatch::kBatch; ++i) {
        set.frames.push_back(std::make_unique<Frame>());
        set.bufs.emplace_back(set.frames.back()->buf, sizeof set.frames.back()->buf);
      }
    }
    batches_.push_back(std::move(b));
  }
}

void Receiver::ReleaseReaders() { batches_.clear(); }

Receiver::Receiver(DataPath& d, Sender& send, DeviceIO& dev) : d_(d), send_(send), dev_(dev) {}
Receiver::~Receiver() = default;

}  // namespace korvel::dadaze::engine
