// The kernel's offloads done in the engine: large segments cut at the
// tunnel's MTU into the packets the kernel would have sent, packets of a
// flow joined for one device write and cut back unchanged, a flow out of
// order written as it came, segments that leave as datagrams a peer
// without coalescing reads one by one, the socket's fallback where the
// kernel refuses segmentation, and a reload while traffic flows.
#include "dadaze/engine/offload.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dadaze/engine/checksum.h"
#include "dadaze/engine/datapath.h"
#include "dadaze/engine/flow_hash.h"
#include "dadaze/engine/running_engine.h"
#include "dadaze/engine/test_pair.h"
#include "dadaze/engine/testing/packets.h"
#include "dadaze/engine/testing/wire_peer.h"
#include "dadaze/engine/udp.h"

namespace korvel::dadaze::engine::testing {
namespace {

constexpr uint8_t kAck = 0x10, kPsh = 0x08, kFin = 0x01;

void Put16(uint8_t* p, size_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
uint32_t Get32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

struct Flow {
  bool v6 = false;
  uint8_t proto = 6;  // TCP, or 17
  size_t ihl() const { return v6 ? 40 : 20; }
  size_t l4h() const { return proto == 6 ? 32 : 8; }  // TCP with timestamps
  size_t hlen() const { return ihl() + l4h(); }
};

uint32_t PseudoSum(const Bytes& p, const Flow& f) {
  uint32_t acc = f.v6 ? ChecksumAdd(p.data() + 8, 32) : ChecksumAdd(p.data() + 12, 8);
  const size_t l4 = p.size() - f.ihl();
  return acc + f.proto + static_cast<uint32_t>(l4 >> 16) + static_cast<uint32_t>(l4 & 0xffff);
}

// A packet of the flow: seq, flags and a payload whose bytes count on from
// fill; its checksums right, or with the L4 one left to the device (the
// pseudo-header's sum in its field) when partial.
Bytes SegPacket(const Flow& f, uint32_t seq, uint8_t flags, size_t payload, size_t fill,
                uint16_t id = 7, bool partial = false) {
  Bytes p(f.hlen() + payload);
  uint8_t* b = p.data();
  if (f.v6) {
    b[0] = 0x60;
    Put16(b + 4, f.l4h() + payload);
    b[6] = f.proto;
    b[7] = 64;
    for (int i = 0; i < 16; ++i) b[8 + i] = b[24 + i] = static_cast<uint8_t>(0xfd - i);
    b[39] = 2;
  } else {
    b[0] = 0x45;
    Put16(b + 2, p.size());
    Put16(b + 4, id);
    b[6] = 0x40;  // don't fragment
    b[8] = 64;
    b[9] = f.proto;
    const uint8_t src[4] = {10, 72, 0, 1}, dst[4] = {10, 72, 0, 2};
    std::memcpy(b + 12, src, 4);
    std::memcpy(b + 16, dst, 4);
    Put16(b + 10, ChecksumFold(ChecksumAdd(b, 20)));
  }
  uint8_t* l4 = b + f.ihl();
  Put16(l4, 40000);
  Put16(l4 + 2, 5201);
  if (f.proto == 6) {
    for (int i = 0; i < 4; ++i) l4[4 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
    l4[11] = 9;  // ack
    l4[12] = 8 << 4;
    l4[13] = flags;
    Put16(l4 + 14, 502);
    l4[20] = l4[21] = 1;  // two no-ops, then the timestamps
    l4[22] = 8;
    l4[23] = 10;
    l4[27] = 3;
    l4[31] = 4;
  } else {
    Put16(l4 + 4, f.l4h() + payload);
  }
  for (size_t i = 0; i < payload; ++i) b[f.hlen() + i] = static_cast<uint8_t>(fill + i);
  uint8_t* sum = l4 + (f.proto == 6 ? 16 : 6);
  if (partial) {
    Put16(sum, static_cast<uint16_t>(~ChecksumFold(PseudoSum(p, f))));
  } else {
    Put16(sum, ChecksumFold(ChecksumAdd(l4, p.size() - f.ihl(), PseudoSum(p, f))));
  }
  return p;
}

// The header a tun with offloads hands a large segment up with.
VnetHdr Segment(const Flow& f, size_t mss) {
  VnetHdr h;
  h.flags = VnetHdr::kNeedsCsum;
  h.gso_type = f.proto == 17 ? VnetHdr::kGsoUDPL4 : f.v6 ? VnetHdr::kGsoTCPv6 : VnetHdr::kGsoTCPv4;
  h.hdr_len = static_cast<uint16_t>(f.hlen());
  h.gso_size = static_cast<uint16_t>(mss);
  h.csum_start = static_cast<uint16_t>(f.ihl());
  h.csum_offset = f.proto == 6 ? 16 : 6;
  return h;
}

// Whether the packet's IPv4 header and L4 checksums verify.
bool SumsOK(const Bytes& p, const Flow& f) {
  if (!f.v6 && ChecksumFold(ChecksumAdd(p.data(), 20)) != 0) return false;
  return ChecksumFold(ChecksumAdd(p.data() + f.ihl(), p.size() - f.ihl(), PseudoSum(p, f))) == 0;
}

std::vector<Bytes> CutAll(const VnetHdr& h, const Bytes& in, size_t mtu) {
  constexpr size_t kStride = 2048, kMax = 64;
  std::vector<uint8_t> out(kStride * kMax);
  size_t lens[kMax];
  const size_t n = Cut(h, in, mtu, out.data(), kStride, kMax, lens);
  std::vector<Bytes> got;
  for (size_t i = 0; i < n; ++i)
    got.emplace_back(out.begin() + static_cast<ptrdiff_t>(i * kStride),
                     out.begin() + static_cast<ptrdiff_t>(i * kStride + lens[i]));
  return got;
}

Bytes PayloadOf(const Bytes& p, const Flow& f) { return Bytes(p.begin() + f.hlen(), p.end()); }

TEST(ChecksumTest, WideSumsEqualTheWordByWordSum) {
  // Bytes near 0xff make every carry happen.
  // Every length up to a few wide steps and their tails, from starts that
  // lie on no word's edge too.
  Bytes all(160);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(0xff - (i * 7) % 13);
  for (const size_t start : {size_t{0}, size_t{1}, size_t{3}}) {
    const uint8_t* b = all.data() + start;
    for (size_t n = 0; n + start <= all.size(); ++n) {
      uint32_t plain = 0xfffe;
      for (size_t i = 0; i + 1 < n; i += 2) plain += uint32_t{b[i]} << 8 | b[i + 1];
      if (n % 2 == 1) plain += uint32_t{b[n - 1]} << 8;
      EXPECT_EQ(ChecksumFold(ChecksumAdd(b, n, 0xfffe)), ChecksumFold(plain)) << start << " " << n;
      // Summed while copied: the same sum, and the bytes where they go.
      Bytes to(n + 1, 0);
      EXPECT_EQ(ChecksumFold(ChecksumCopy(to.data() + 1, b, n, 0xfffe)), ChecksumFold(plain))
          << start << " " << n;
      EXPECT_TRUE(std::equal(b, b + n, to.begin() + 1)) << start << " " << n;
    }
  }
  // The largest segments, all ones and mixed, at an odd length too: the
  // wide sums hold every carry.
  for (const uint8_t fill : {uint8_t{0xff}, uint8_t{0x5a}})
    for (const size_t n : {size_t{65535}, size_t{65534}, size_t{1301}}) {
      Bytes big(n, fill);
      for (size_t i = 0; fill != 0xff && i < n; i += 3) big[i] = static_cast<uint8_t>(i * 31);
      uint32_t plain = 0x12345;
      for (size_t i = 0; i + 1 < n; i += 2) {
        plain += uint32_t{big[i]} << 8 | big[i + 1];
        plain = (plain & 0xffff) + (plain >> 16);
      }
      if (n % 2 == 1) plain += uint32_t{big[n - 1]} << 8;
      EXPECT_EQ(ChecksumFold(ChecksumAdd(big.data(), n, 0x12345)), ChecksumFold(plain)) << n;
    }
}

TEST(SegmentSizeTest, OneReadOfTheDeviceIsOneSend) {
  // Where the kernel's 64 KiB segments are a little more than one send,
  // the device's segments are made to fit one, for every TCP flow's
  // headers (IPv4 or IPv6, with timestamps or not), and still fill most
  // of a send; where they fit already, or are many sends (a small MTU),
  // the kernel's own stays.
  constexpr size_t kDg = wire::kHeaderSize + wire::kTagSize;
  const struct {
    int mtu;
    bool set;
  } cases[] = {{576, false}, {1280, true}, {1300, true}, {1420, true}, {1500, true}, {9000, false}};
  for (const auto& c : cases) {
    const int seg = MaxSegment(c.mtu);
    EXPECT_EQ(seg > 0, c.set) << c.mtu;
    if (seg == 0) continue;
    const size_t per = UDPConn::SegmentsPerSend(static_cast<size_t>(c.mtu) + kDg);
    for (const int headers : {40, 52, 60, 72}) {
      // The kernel's segments keep under the size, whole pieces each.
      const size_t pieces = static_cast<size_t>((seg - 1) / (c.mtu - headers));
      EXPECT_LE(pieces, per) << c.mtu << " " << headers;
      EXPECT_GE(pieces * 10, per * 9 - 10) << c.mtu << " " << headers;
    }
  }
}

TEST(CutTest, SegmentsAreCutAtTheMTUsEdge) {
  const Flow v4, v6{.v6 = true}, udp{.proto = 17};
  struct Case {
    const char* name;
    Flow f;
    size_t payload, gso, mtu;
    size_t pieces, last;
  } cases[] = {
      {"three full pieces", v4, 3 * 1248, 1248, 1300, 3, 1248},
      {"one byte over", v4, 3 * 1248 + 1, 1248, 1300, 4, 1},
      {"one byte under", v4, 3 * 1248 - 1, 1248, 1300, 3, 1247},
      {"a segment size past the MTU is cut at the MTU", v4, 2000, 1400, 1300, 2, 752},
      {"IPv6", v6, 2 * 1228 + 5, 1228, 1300, 3, 5},
      {"UDP", udp, 2 * 1272 + 10, 1272, 1300, 3, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint8_t flags = c.f.proto == 6 ? kAck | kPsh | kFin : 0;
    const Bytes super = SegPacket(c.f, 1000, flags, c.payload, 0, 7, true);
    const std::vector<Bytes> got = CutAll(Segment(c.f, c.gso), super, c.mtu);
    ASSERT_EQ(got.size(), c.pieces);
    const size_t mss = std::min(c.gso, c.mtu - c.f.hlen());
    Bytes joined;
    for (size_t i = 0; i < got.size(); ++i) {
      const Bytes& p = got[i];
      EXPECT_LE(p.size(), c.mtu) << i;
      EXPECT_EQ(p.size(), c.f.hlen() + (i + 1 == got.size() ? c.last : mss)) << i;
      EXPECT_TRUE(SumsOK(p, c.f)) << i;
      if (!c.f.v6) {
        EXPECT_EQ(p[4] << 8 | p[5], 7 + static_cast<int>(i));
      }
      if (c.f.proto == 6) {
        EXPECT_EQ(Get32(p.data() + c.f.ihl() + 4), 1000 + i * mss);
        // A push and a fin belong to the last piece only.
        EXPECT_EQ(p[c.f.ihl() + 13], i + 1 == got.size() ? flags : kAck);
      }
      const Bytes pl = PayloadOf(p, c.f);
      joined.insert(joined.end(), pl.begin(), pl.end());
    }
    EXPECT_EQ(joined, PayloadOf(super, c.f));
  }
}

TEST(CutTest, AWholePacketGetsItsChecksumCompleted) {
  for (const Flow f : {Flow{}, Flow{.v6 = true}, Flow{.proto = 17}}) {
    Bytes p = SegPacket(f, 5, kAck, 300, 3, 7, true);
    EXPECT_FALSE(SumsOK(p, f));
    VnetHdr h = Segment(f, 0);
    h.gso_type = VnetHdr::kGsoNone;
    ASSERT_TRUE(Complete(h, p));
    EXPECT_TRUE(SumsOK(p, f));
    EXPECT_EQ(p, SegPacket(f, 5, kAck, 300, 3));
  }
}

TEST(CutTest, DamagedSegmentsAreRefused) {
  const Flow f;
  const Bytes super = SegPacket(f, 1, kAck, 5000, 0, 7, true);
  VnetHdr h = Segment(f, 1248);
  h.csum_start = static_cast<uint16_t>(super.size());
  EXPECT_TRUE(CutAll(h, super, 1300).empty()) << "checksum past the end";
  h = Segment(f, 1248);
  h.gso_type = VnetHdr::kGsoTCPv6;
  EXPECT_TRUE(CutAll(h, super, 1300).empty()) << "IPv6 segmentation of an IPv4 packet";
  EXPECT_TRUE(CutAll(Segment(f, 1248), super, f.hlen()).empty()) << "no room after the headers";
  EXPECT_TRUE(CutAll(Segment(f, 10), super, 1300).empty()) << "more pieces than room";
}

class JoinTest : public ::testing::Test {
 protected:
  // Adds a packet that lies where the joiner may keep pointing: a copy
  // held for the test's life.
  bool Add(const Bytes& p) { return j_.Add(held_.emplace_back(p)); }
  Bytes Take() { return Gather(j_.Take()); }
  Joiner j_;
  std::deque<Bytes> held_;
};

TEST_F(JoinTest, AJoinedSegmentCutsBackIntoItsPackets) {
  for (const Flow f : {Flow{}, Flow{.v6 = true}}) {
    const size_t mss = 1300 - f.hlen();
    const std::vector<Bytes> pieces =
        CutAll(Segment(f, mss), SegPacket(f, 77, kAck | kPsh, 4 * mss + 9, 0, 7, true), 1300);
    ASSERT_EQ(pieces.size(), 5u);
    for (const Bytes& p : pieces) ASSERT_TRUE(Add(p));
    const Bytes seg = Take();
    EXPECT_TRUE(j_.Empty());
    const VnetHdr h = VnetHdr::Read(seg.data());
    EXPECT_EQ(h.gso_type, f.v6 ? VnetHdr::kGsoTCPv6 : VnetHdr::kGsoTCPv4);
    EXPECT_EQ(h.gso_size, mss);
    EXPECT_EQ(h.hdr_len, f.hlen());
    EXPECT_EQ(h.csum_start, f.ihl());
    EXPECT_EQ(h.csum_offset, 16);
    const Bytes whole(seg.begin() + VnetHdr::kSize, seg.end());
    EXPECT_EQ(CutAll(h, whole, 1300), pieces);
  }
}

TEST_F(JoinTest, OnlyTheNextPacketOfTheFlowJoins) {
  const Flow f;
  const Bytes first = SegPacket(f, 1000, kAck, 1248, 0);
  struct Case {
    const char* name;
    Bytes next;
  } cases[] = {
      {"a gap", SegPacket(f, 1000 + 2 * 1248, kAck, 1248, 0)},
      {"one from before (out of order)", SegPacket(f, 1000 - 1248, kAck, 1248, 0)},
      {"the same again", first},
      {"a larger one", SegPacket(f, 2248, kAck, 1249, 0)},
      {"a fin", SegPacket(f, 2248, kAck | kFin, 1248, 0)},
      {"another flow",
       [&] {
         Bytes p = SegPacket(f, 2248, kAck, 1248, 0);
         p[20] ^= 1;  // the source port
         return p;
       }()},
      {"another window",
       [&] {
         Bytes p = SegPacket(f, 2248, kAck, 1248, 0);
         p[20 + 15] ^= 1;
         return p;
       }()},
      {"UDP", SegPacket(Flow{.proto = 17}, 0, 0, 100, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Add(first));
    EXPECT_FALSE(Add(c.next));
    // What was held comes back as it was, with an empty header.
    const Bytes one = Take();
    EXPECT_EQ(VnetHdr::Read(one.data()).gso_type, VnetHdr::kGsoNone);
    EXPECT_EQ(Bytes(one.begin() + VnetHdr::kSize, one.end()), first);
  }
  // A shorter packet, or a push, ends the segment.
  ASSERT_TRUE(Add(first));
  ASSERT_TRUE(Add(SegPacket(f, 2248, kAck, 100, 0)));
  EXPECT_FALSE(Add(SegPacket(f, 2348, kAck, 1248, 0)));
  (void)Take();
  ASSERT_TRUE(Add(first));
  ASSERT_TRUE(Add(SegPacket(f, 2248, kAck | kPsh, 1248, 0)));
  EXPECT_FALSE(Add(SegPacket(f, 3496, kAck, 1248, 0)));
  EXPECT_EQ(j_.Count(), 2u);
}

TEST_F(JoinTest, EachHeaderByteThatMustMatchStopsTheJoin) {
  // Every byte of the headers but the IP length, id and checksum and the
  // TCP sequence number and checksum is the segment's own: a packet that
  // differs in any of them (the first and last bytes of each field the
  // joiner compares among them) is not joined.
  for (const Flow f : {Flow{}, Flow{.v6 = true}}) {
    SCOPED_TRACE(f.v6 ? "v6" : "v4");
    const Bytes first = SegPacket(f, 1000, kAck, 1248, 0);
    const Bytes next = SegPacket(f, 2248, kAck, 1248, 0);
    std::set<size_t> free = {f.ihl() + 16, f.ihl() + 17};  // the TCP checksum
    if (!f.v6) free.insert({4, 5, 10, 11});                // the IP id and checksum
    std::set<size_t> skip = {f.ihl() + 4, f.ihl() + 5, f.ihl() + 6, f.ihl() + 7};  // seq
    if (f.v6) {
      skip.insert({4, 5});
    } else {
      skip.insert({2, 3});
    }
    for (size_t i = 0; i < f.hlen(); ++i) {
      if (skip.contains(i)) continue;
      Bytes p = next;
      p[i] ^= 0x01;
      ASSERT_TRUE(Add(first));
      EXPECT_EQ(Add(p), free.contains(i)) << "byte " << i;
      (void)Take();
    }
  }
}

TEST_F(JoinTest, PacketsAreJoinedWhereTheyLie) {
  // Opened datagrams as a coalescing socket leaves them in one buffer:
  // each packet between its datagram's header and its tag. The segment's
  // parts point into that buffer (nothing copied), and the parts written
  // one after the other are the segment the packets make.
  const Flow f;
  const size_t mss = 1300 - f.hlen(), kGap = 32;
  std::vector<Bytes> pkts;
  for (uint32_t i = 0; i < 6; ++i)
    pkts.push_back(SegPacket(f, static_cast<uint32_t>(900 + i * mss), kAck, mss, i,
                             static_cast<uint16_t>(7 + i)));
  Bytes buf;
  std::vector<size_t> at;
  for (const Bytes& p : pkts) {
    buf.resize(buf.size() + kGap / 2, 0xee);
    at.push_back(buf.size());
    buf.insert(buf.end(), p.begin(), p.end());
    buf.resize(buf.size() + kGap / 2, 0xee);
  }
  for (size_t i = 0; i < pkts.size(); ++i)
    ASSERT_TRUE(j_.Add(std::span<uint8_t>(buf.data() + at[i], pkts[i].size()))) << i;
  const std::span<const Joiner::Part> parts = j_.Take();
  ASSERT_EQ(parts.size(), pkts.size() + 1);
  EXPECT_EQ(parts[1].data(), buf.data() + at[0]);
  for (size_t i = 1; i < pkts.size(); ++i) {
    EXPECT_EQ(parts[i + 1].data(), buf.data() + at[i] + f.hlen()) << i;
    EXPECT_EQ(parts[i + 1].size(), mss) << i;
  }
  const Bytes seg = Gather(parts);
  const VnetHdr h = VnetHdr::Read(seg.data());
  EXPECT_EQ(h.gso_type, VnetHdr::kGsoTCPv4);
  EXPECT_EQ(CutAll(h, Bytes(seg.begin() + VnetHdr::kSize, seg.end()), 1300), pkts);
  // What lay between the packets is untouched.
  for (size_t i = 0; i < pkts.size(); ++i) EXPECT_EQ(buf[at[i] - 1], 0xee) << i;
}

// An engine over a memory device, and a peer of the second reading of
// the wire format with a tunnel to it; the peer's socket doesn't coalesce,
// as a peer without the offload.
class OffloadEngineTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(nullptr); }
  void Start(std::shared_ptr<MemoryPipe> pipe) {
    ca_ = MakeCA(5, "offload ca");
    peer_host_ = MakeHost(ca_, {.name = "peer", .networks = {"fd00:73::9/64"}});
    e_ = StartNode(ca_.pem, ca_, {.name = "engine", .networks = {"fd00:73::1/64"}},
                   std::string(kOpenFirewall) + kQuick, true, "", Logger(Level::kWarn),
                   std::move(pipe));
    ASSERT_TRUE(e_);
    peer_ = *WirePeer::Open();
    to_ = AddrPort{*IPAddr::Parse("127.0.0.1"), e_->port};
    Result<Session> s = peer_->Initiate({peer_host_.cert.Marshal(), peer_host_.priv}, to_);
    ASSERT_TRUE(s) << s.error().text();
    s_ = std::move(*s);
    ASSERT_TRUE(Eventually([&] { return e_->ctl->MainHosts().size() == 1; }));
  }
  // A TCP packet of the flow between the two, from the peer or to it.
  Bytes Tcp(bool to_peer, uint32_t seq, size_t payload, size_t fill, bool partial = false) {
    Bytes p = SegPacket(Flow{.v6 = true}, seq, kAck, payload, fill, 0, partial);
    const IPAddr a = e_->vpn, b = peer_host_.cert.Networks()[0].Addr();
    std::memcpy(p.data() + 8, (to_peer ? a : b).data(), 16);
    std::memcpy(p.data() + 24, (to_peer ? b : a).data(), 16);
    // The addresses moved: the sums again.
    const Flow f{.v6 = true};
    p[40 + 16] = p[40 + 17] = 0;
    const uint16_t sum =
        partial ? static_cast<uint16_t>(~ChecksumFold(PseudoSum(p, f)))
                : ChecksumFold(ChecksumAdd(p.data() + 40, p.size() - 40, PseudoSum(p, f)));
    Put16(p.data() + 40 + 16, sum);
    return p;
  }

  TestCA ca_;
  TestHost peer_host_;
  std::unique_ptr<TestNode> e_;
  std::unique_ptr<WirePeer> peer_;
  AddrPort to_;
  Session s_;
};

TEST_F(OffloadEngineTest, ALargeSegmentLeavesAsPacketsOfTheMTU) {
  const Flow f{.v6 = true};
  const size_t mss = 1300 - f.hlen();
  const Bytes super = Tcp(true, 500, 20 * mss + 3, 0, true);
  const std::vector<Bytes> want = CutAll(Segment(f, mss), super, 1300);
  ASSERT_EQ(want.size(), 21u);
  e_->pipe->InjectSegment(Segment(f, mss), super);
  uint64_t counter = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    Result<Bytes> dg = peer_->Recv(2000);
    ASSERT_TRUE(dg) << i;
    EXPECT_EQ(dg->size(), want[i].size() + 32) << i;
    Result<Opened> o = peer_->OpenData(s_, *dg);
    ASSERT_TRUE(o) << o.error().text();
    EXPECT_EQ(o->payload, want[i]) << i;
    EXPECT_TRUE(SumsOK(o->payload, f)) << i;
    if (i > 0) {
      EXPECT_EQ(o->counter, counter + 1);
    }
    counter = o->counter;
  }
}

// A device read as a tun is (without waiting, or with reads that wait for
// their packet) that hands up large segments: two threads read it in turns
// (on any host: the engine gives a queue one reader on few cores) and seal
// side by side, the second from the first segment on.
class TurnsTest : public OffloadEngineTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    auto pipe = std::make_shared<MemoryPipe>();
    pipe->Poll(true);
    pipe->BlockInRead(GetParam());
    pipe->TakeSegments(true);
    pipe->ReadersPerQueue(2);
    Start(std::move(pipe));
  }
  // The peer receives want, each once and in order, under counters that
  // rise from counter on (left at the last one).
  void ExpectInOrder(const std::vector<Bytes>& want, uint64_t& counter, int round) {
    for (size_t i = 0; i < want.size(); ++i) {
      Result<Bytes> dg = peer_->Recv(2000);
      ASSERT_TRUE(dg) << round << " " << i;
      Result<Opened> o = peer_->OpenData(s_, *dg);
      ASSERT_TRUE(o) << o.error().text();
      ASSERT_EQ(o->payload, want[i]) << round << " " << i;
      EXPECT_GT(o->counter, counter) << round << " " << i;
      counter = o->counter;
    }
  }
};
INSTANTIATE_TEST_SUITE_P(Reads, TurnsTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "WaitingInRead" : "WaitingApart";
                         });

TEST_P(TurnsTest, SegmentsSealedSideBySideLeaveInTheOrderRead) {
  const Flow f{.v6 = true};
  const size_t mss = 1300 - f.hlen();
  uint64_t counter = 0;
  uint32_t seq = 500;
  // Two segments at a time, a long one and a short one, so that both
  // readers have one to seal and the second is done first; their pieces
  // must leave as one flow's packets in order, and the tunnel's counters
  // in order with them (else a busy peer's replay window drops them).
  for (int round = 0; round < 30; ++round) {
    std::vector<Bytes> want;
    for (const size_t pieces : {40, 2}) {
      const Bytes super = Tcp(true, seq, pieces * mss, round, true);
      seq += static_cast<uint32_t>(pieces * mss);
      for (Bytes& p : CutAll(Segment(f, mss), super, 1300)) want.push_back(std::move(p));
      e_->pipe->InjectSegment(Segment(f, mss), super);
    }
    ASSERT_NO_FATAL_FAILURE(ExpectInOrder(want, counter, round));
  }
}

TEST_P(TurnsTest, TheAnswerToAPacketWrittenLeavesWithNoReaderToWake) {
  // The kernel answers some packets as they are written (an echo, an
  // acknowledgement): the thread that wrote takes the answer and sends it
  // at once. A calm queue's reader that waited in the read would hold the
  // queue's turn, and the answer would wait for the reader to wake.
  const Bytes answer = Tcp(true, 900, 10, 3);
  e_->pipe->AnswerWrites([answer](const Bytes&) { return std::optional<Bytes>(answer); });
  for (uint32_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(peer_->Send(to_, peer_->Seal(s_, 0, Tcp(false, 100 + i * 10, 10, i))));
    Result<Bytes> dg = peer_->Recv(2000);
    ASSERT_TRUE(dg) << i;
    Result<Opened> o = peer_->OpenData(s_, *dg);
    ASSERT_TRUE(o) << o.error().text();
    EXPECT_EQ(o->payload, answer) << i;
  }
}

TEST_P(TurnsTest, WhatComesAfterALoneDatagramWrittenLeavesOnceInOrder) {
  // A call's datagram written with no answer from the kernel at once: the
  // thread that wrote it waits a little for the device's next packets
  // beside the queue's reader. Whichever takes them, each leaves once, in
  // the order the device gave them, under rising counters.
  const IPAddr me = e_->vpn, peer = peer_host_.cert.Networks()[0].Addr();
  uint64_t counter = 0;
  for (int round = 0; round < 20; ++round) {
    const std::string r = std::to_string(round);
    ASSERT_TRUE(peer_->Send(to_, peer_->Seal(s_, 0, UDPPacket(peer, me, 7, 9, "call " + r))));
    VnetHdr h;
    std::optional<Bytes> call = e_->pipe->TakeVnet(&h);
    ASSERT_TRUE(call) << round;
    EXPECT_EQ(*call, UDPPacket(peer, me, 7, 9, "call " + r));
    std::vector<Bytes> want;
    for (int k = 0; k < 3; ++k) {
      want.push_back(UDPPacket(me, peer, 9, 7, "answer " + r + "." + std::to_string(k)));
      e_->pipe->Inject(want.back());
    }
    ASSERT_NO_FATAL_FAILURE(ExpectInOrder(want, counter, round));
  }
}

TEST_F(OffloadEngineTest, AFlowOutOfOrderIsWrittenAsItCame) {
  e_->pipe->TakeSegments(true);
  const Flow f{.v6 = true};
  const size_t mss = 1300 - f.hlen();
  std::vector<Bytes> pkts;
  for (uint32_t i = 0; i < 6; ++i)
    pkts.push_back(Tcp(false, 100 + i * static_cast<uint32_t>(mss), mss, i));
  for (const std::vector<int>& order :
       {std::vector<int>{0, 1, 2, 3, 4, 5}, std::vector<int>{0, 2, 1, 3, 5, 4}}) {
    for (int k : order) ASSERT_TRUE(peer_->Send(to_, peer_->Seal(s_, 0, pkts[k])));
    // Joined or not, what reaches the device is what came, in its order.
    std::vector<Bytes> got;
    while (got.size() < order.size()) {
      VnetHdr h;
      std::optional<Bytes> w = e_->pipe->TakeVnet(&h);
      ASSERT_TRUE(w) << got.size();
      if (h.gso_type == VnetHdr::kGsoNone) {
        got.push_back(*w);
      } else {
        for (Bytes& p : CutAll(h, *w, 1300)) got.push_back(std::move(p));
      }
    }
    std::vector<Bytes> want;
    for (int k : order) want.push_back(pkts[k]);
    EXPECT_EQ(got, want);
  }
}

TEST(DeviceQueuesTest, AQueueACoreUpToFourThenOneEveryTwoCoresAndEightAtMost) {
  // Eight cores read through eight queues carried less than through four:
  // beyond four, a queue takes two cores.
  const struct {
    size_t cores, queues;
  } cases[] = {{0, 1}, {1, 1}, {2, 2},  {3, 3},  {4, 4},  {5, 4},  {6, 4},
               {8, 4}, {9, 4}, {10, 5}, {12, 6}, {16, 8}, {17, 8}, {64, 8}};
  for (const auto& c : cases) EXPECT_EQ(DeviceQueues(c.cores), c.queues) << c.cores;
}

// The process on four of its cores while it lives (an engine started then
// reads four device queues), as it was after.
class FourCores {
 public:
  // False when it has fewer than four.
  bool Pin() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof was_, &was_) != 0) return false;
    int n = 0;
    for (int c = 0; c < CPU_SETSIZE && n < 4; ++c)
      if (CPU_ISSET(c, &was_)) {
        CPU_SET(c, &set);
        ++n;
      }
    pinned_ = n == 4 && ::sched_setaffinity(0, sizeof set, &set) == 0;
    return pinned_;
  }
  ~FourCores() {
    if (pinned_) (void)::sched_setaffinity(0, sizeof was_, &was_);
  }

 private:
  cpu_set_t was_;
  bool pinned_ = false;
};

// A memory device as a tun with offloads and a queue for each core.
std::shared_ptr<MemoryPipe> QueuedPipe() {
  auto pipe = std::make_shared<MemoryPipe>();
  pipe->Poll(true);
  pipe->TakeSegments(true);
  pipe->Queues(true);
  return pipe;
}

// A device of many queues, as a tun with offloads on a host of several
// cores: each queue's reader also writes the inbound packets of the
// flows written through it, woken by a nudge where it waits. The memory
// queues wait for a packet or a nudge only, so a nudge or a read after a
// write that went missing leaves a packet where it lies, for good.
// With a parameter: each queue has a second reader too, whose reads wait
// for their packet (holding the queue while they wait).
class QueueWriterTest : public OffloadEngineTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    if (!cores_.Pin()) GTEST_SKIP() << "fewer than four cores";
    // Four cores: four queues, each with a writer.
    auto pipe = QueuedPipe();
    if (GetParam()) {
      pipe->ReadersPerQueue(2);
      pipe->BlockInRead(true);
    }
    Start(std::move(pipe));
    ASSERT_EQ(e_->pipe->Spec().queues, 4);
  }
  void TearDown() override { e_.reset(); }
  // What reaches the device until n packets came, segments cut back.
  std::vector<Bytes> TakePackets(size_t n) {
    std::vector<Bytes> got;
    while (got.size() < n) {
      VnetHdr h;
      std::optional<Bytes> w = e_->pipe->TakeVnet(&h);
      if (!w) break;
      if (h.gso_type == VnetHdr::kGsoNone) {
        got.push_back(*w);
      } else {
        for (Bytes& p : CutAll(h, *w, 1300)) got.push_back(std::move(p));
      }
    }
    return got;
  }

  FourCores cores_;
};

INSTANTIATE_TEST_SUITE_P(Readers, QueueWriterTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "TwoAQueue" : "OneAQueue";
                         });

TEST_P(QueueWriterTest, WhatIsHandedOverIsWrittenInOrderByTheQueuesReader) {
  const size_t mss = 1300 - Flow{.v6 = true}.hlen();
  uint32_t seq = 100;
  // A lone packet (its reader waits, and only the nudge wakes it), then
  // runs that join.
  for (const size_t count : {1, 1, 4, 1, 6, 2}) {
    std::vector<Bytes> want;
    for (size_t i = 0; i < count; ++i) {
      want.push_back(Tcp(false, seq, mss, count + i));
      seq += static_cast<uint32_t>(mss);
      ASSERT_TRUE(peer_->Send(to_, peer_->Seal(s_, 0, want.back())));
    }
    EXPECT_EQ(TakePackets(count), want) << count;
  }
}

TEST_P(QueueWriterTest, OneProgramsConnectionsGoThroughAQueueEach) {
  // Four connections of one program, their source ports two apart as the
  // system hands them out: each is written through a queue of its own (a
  // hash alone had put nearly all of them on one), and keeps it.
  const IPAddr from = peer_host_.cert.Networks()[0].Addr();
  for (const size_t round : {1, 2}) {
    for (uint16_t i = 0; i < 4; ++i) {
      const Bytes syn = testing::TCPSyn(from, e_->vpn, static_cast<uint16_t>(40000 + 2 * i), 5201);
      ASSERT_TRUE(peer_->Send(to_, peer_->Seal(s_, 0, syn)));
      ASSERT_EQ(e_->pipe->Take(), syn) << round << " " << i;
    }
    EXPECT_EQ(e_->pipe->WrittenPerQueue(), std::vector<size_t>(4, round));
  }
}

TEST_P(QueueWriterTest, WhatIsHandedOverIsWrittenWhileASecondReaderWaitsInTheRead) {
  // Segments make the queues busy, so that their second readers wait in
  // the read for the next packet, each holding its queue: the packets
  // handed over are written all the same (the writes are what lets the
  // next packets out).
  const Flow f{.v6 = true};
  const size_t mss = 1300 - f.hlen();
  size_t pieces = 0;
  for (uint32_t k = 0; k < 8; ++k) {
    const Bytes super = Tcp(true, 500 + k * 3 * static_cast<uint32_t>(mss), 3 * mss, k, true);
    e_->pipe->InjectSegment(Segment(f, mss), super);
    pieces += 3;
  }
  for (size_t i = 0; i < pieces; ++i) ASSERT_TRUE(peer_->Recv(2000)) << i;
  uint32_t seq = 100;
  for (int round = 0; round < 4; ++round) {
    std::vector<Bytes> want;
    for (size_t i = 0; i < 3; ++i) {
      want.push_back(Tcp(false, seq, mss, i));
      seq += static_cast<uint32_t>(mss);
      ASSERT_TRUE(peer_->Send(to_, peer_->Seal(s_, 0, want.back())));
    }
    EXPECT_EQ(TakePackets(want.size()), want) << round;
  }
}

TEST_P(QueueWriterTest, TheAnswerToAPacketWrittenLeavesFromTheQueuesReader) {
  // The kernel's answer waits in the queue written to, and no reader is
  // woken by it: the thread that wrote takes it and sends it on.
  const Bytes answer = Tcp(true, 900, 10, 3);
  e_->pipe->AnswerWrites([answer](const Bytes&) { return std::optional<Bytes>(answer); });
  for (uint32_t i = 0; i < 5; ++i) {
    const Bytes pkt = Tcp(false, 100 + i * 10, 10, i);
    ASSERT_TRUE(peer_->Send(to_, peer_->Seal(s_, 0, pkt)));
    EXPECT_EQ(TakePackets(1), std::vector<Bytes>{pkt}) << i;
    Result<Bytes> dg = peer_->Recv(2000);
    ASSERT_TRUE(dg) << i;
    Result<Opened> o = peer_->OpenData(s_, *dg);
    ASSERT_TRUE(o) << o.error().text();
    EXPECT_EQ(o->payload, answer) << i;
  }
}

TEST_P(QueueWriterTest, AnswersWaitingInTheQueueLeaveOnceInTheirOrder) {
  // Each packet written is answered, and the answers wait in the queue for
  // the thread that wrote: it takes those of one length in a row and sends
  // them together; one of another length ends the run and leaves after it.
  const size_t sizes[] = {10, 10, 10, 10, 30, 30, 10, 50, 10, 10, 10};
  std::vector<Bytes> answers;
  for (size_t i = 0; i < std::size(sizes); ++i)
    answers.push_back(Tcp(true, 900 + 100 * static_cast<uint32_t>(i), sizes[i], i));
  size_t next = 0;  // the pipe asks under its lock
  e_->pipe->AnswerWrites([&](const Bytes&) -> std::optional<Bytes> {
    if (next >= answers.size()) return std::nullopt;
    return answers[next++];
  });
  std::vector<Bytes> sent;
  for (uint32_t i = 0; i < std::size(sizes); ++i) {
    // Gaps between them: none joins the one before.
    sent.push_back(Tcp(false, 100 + i * 1000, 10, i));
    ASSERT_TRUE(peer_->Send(to_, peer_->Seal(s_, 0, sent.back())));
  }
  EXPECT_EQ(TakePackets(sent.size()), sent);
  uint64_t counter = 0;
  for (size_t i = 0; i < answers.size(); ++i) {
    Result<Bytes> dg = peer_->Recv(2000);
    ASSERT_TRUE(dg) << i;
    Result<Opened> o = peer_->OpenData(s_, *dg);
    ASSERT_TRUE(o) << o.error().text();
    EXPECT_EQ(o->payload, answers[i]) << i;
    EXPECT_GT(o->counter, counter) << i;
    counter = o->counter;
  }
  EXPECT_FALSE(peer_->Recv(100)) << "an answer came twice";
}

TEST(SegmentSendTest, DatagramsArriveWithOrWithoutTheKernelsSegmentation) {
  for (bool offloads : {true, false}) {
    for (bool coalesce : {true, false}) {
      SCOPED_TRACE(std::string(offloads ? "segmenting" : "refused") +
                   (coalesce ? ", coalescing reader" : ", plain reader"));
      std::unique_ptr<UDPConn> tx = *UDPConn::Listen("127.0.0.1", 0);
      std::unique_ptr<UDPConn> rx = *UDPConn::Listen("127.0.0.1", 0);
      if (!offloads) tx->DisableOffloads();
      if (!coalesce) rx->DisableOffloads();
      Bytes b(5 * 1000 + 300);
      for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i / 1000 + i);
      ASSERT_TRUE(tx->SendSegments(rx->Local(), b, 1000));
      Bytes got;
      std::vector<size_t> sizes;
      std::vector<uint8_t> buf(65536);
      while (got.size() < b.size()) {
        std::span<uint8_t> bufs[1] = {buf};
        size_t size[1], seg[1];
        AddrPort from[1];
        Result<size_t> n = rx->RecvMany(bufs, size, from, seg);
        ASSERT_TRUE(n);
        const size_t step = seg[0] > 0 ? seg[0] : size[0];
        for (size_t off = 0; off < size[0]; off += step)
          sizes.push_back(std::min(step, size[0] - off));
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(size[0]));
      }
      EXPECT_EQ(got, b);
      EXPECT_EQ(sizes, (std::vector<size_t>{1000, 1000, 1000, 1000, 1000, 300}));
    }
  }
}

TEST(ReloadWhileTrafficFlowsTest, PacketsKeepArrivingAcrossReloads) {
  const TestCA ca = MakeCA(6, "flow ca");
  std::unique_ptr<TestNode> b = StartNode(ca.pem, ca, {.name = "b", .networks = {"fd00:74::2/64"}},
                                          std::string(kOpenFirewall) + kQuick);
  ASSERT_TRUE(b);
  const std::string a_cfg = std::string(kOpenFirewall) + kQuick + MapTo(*b);
  std::unique_ptr<TestNode> a =
      StartNode(ca.pem, ca, {.name = "a", .networks = {"fd00:74::1/64"}}, a_cfg);
  ASSERT_TRUE(a);
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    for (int i = 0; !stop.load(); ++i) {
      a->pipe->Inject(UDPPacket(a->vpn, b->vpn, 1, 2, "flowing " + std::to_string(i)));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  ASSERT_TRUE(Eventually([&] { return b->pipe->Written() > 0; }, kArrives));
  // Each reload swaps a holder the packet path reads: the firewall, the
  // settings, the listener.
  const std::string reloads[] = {
      a_cfg + "timers:\n  connection_alive_interval: 7s\n",
      "firewall:\n  outbound: [{port: any, proto: udp, host: any}]\n"
      "  inbound: [{port: any, proto: any, host: any}]\n" +
          std::string(kQuick) + MapTo(*b),
      a_cfg + "logging:\n  level: info\n",
      a_cfg,
  };
  for (const std::string& extra : reloads) {
    ASSERT_TRUE(a->config->Reload(HostConfig(ca.pem, a->host, extra)));
    const size_t before = b->pipe->Written();
    EXPECT_TRUE(Eventually([&] { return b->pipe->Written() > before + 10; }, kArrives));
  }
  stop = true;
  sender.join();
  EXPECT_EQ(a->ctl->MainHosts().size(), 1u);
}

// Many TCP flows, more than the receiver's device has queues, from one
// engine to another, each packet numbered by its sequence number: every
// flow's packets reach the receiving device all of them, in the order they
// were sealed, and each flow through one queue (the kernel reads a queue in
// order; a flow written through two may be read out of its order). Two of
// the flows share a slot of the receiver's flow table; the one that held it
// ends while the other goes on past the ages that give the slot up.
TEST(ManyFlowsTest, EachFlowArrivesWholeAndInOrderThroughOneQueue) {
  FourCores cores;
  if (!cores.Pin()) GTEST_SKIP() << "fewer than four cores";
  const TestCA ca = MakeCA(7, "flows ca");
  std::unique_ptr<TestNode> b =
      StartNode(ca.pem, ca, {.name = "b", .networks = {"fd00:75::2/64"}},
                std::string(kOpenFirewall) + kQuick, true, "", Logger(Level::kWarn), QueuedPipe());
  ASSERT_TRUE(b);
  ASSERT_EQ(b->pipe->Spec().queues, 4);
  // The sender reads one queue, so what it seals follows what was injected.
  std::unique_ptr<TestNode> a = StartNode(ca.pem, ca, {.name = "a", .networks = {"fd00:75::1/64"}},
                                          std::string(kOpenFirewall) + kQuick + MapTo(*b));
  ASSERT_TRUE(a);
  const Flow f{.v6 = true};
  const size_t mss = 1300 - f.hlen();
  const auto packet = [&](uint16_t port, uint32_t n) {
    Bytes p = SegPacket(f, 1000 + n * static_cast<uint32_t>(mss), kAck, mss, n);
    std::memcpy(p.data() + 8, a->vpn.data(), 16);
    std::memcpy(p.data() + 24, b->vpn.data(), 16);
    Put16(p.data() + 40, port);
    p[40 + 16] = p[40 + 17] = 0;
    Put16(p.data() + 40 + 16,
          ChecksumFold(ChecksumAdd(p.data() + 40, p.size() - 40, PseudoSum(p, f))));
    return p;
  };
  const auto slot = [&](uint16_t port) { return FlowHash(packet(port, 0)) % FlowQueues::kSlots; };
  // The flow that holds the slot, the one that shares it (whose hash's
  // queue is not the one it would take in turn: 2, after the first flow
  // and nine others), and nine more in slots of their own.
  uint16_t holder = 0, sharer = 0;
  std::map<size_t, uint16_t> by_slot;
  for (uint16_t port = 30000; sharer == 0; ++port) {
    auto [it, fresh] = by_slot.emplace(slot(port), port);
    if (!fresh && FlowQueue(FlowHash(packet(port, 0)), 4) != 2) {
      holder = it->second;
      sharer = port;
    }
  }
  std::vector<uint16_t> flows = {holder, sharer};
  std::set<size_t> taken = {slot(holder)};
  for (uint16_t port = 50000; flows.size() < 11; ++port)
    if (taken.insert(slot(port)).second) flows.push_back(port);
  std::map<uint16_t, uint32_t> sent;
  const auto send_round = [&](size_t from) {
    for (size_t i = from; i < flows.size(); ++i)
      a->pipe->Inject(packet(flows[i], sent[flows[i]]++));
  };
  // The tunnel first: a packet of each flow once it is up.
  send_round(0);
  ASSERT_TRUE(Eventually([&] { return b->pipe->Written() > 0; }, kArrives));
  for (int round = 0; round < 20; ++round) send_round(0);
  // The holder ends; the rest go on past two of the receiver's ages (one a
  // second), a few rounds at a time.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3500);
  while (std::chrono::steady_clock::now() < until) {
    send_round(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  size_t want = 0;
  for (const auto& [port, n] : sent) want += n;
  // What the receiver wrote, segments cut back: each flow's sequence
  // numbers and the queues it came through.
  std::map<uint16_t, std::vector<uint32_t>> got;
  std::map<uint16_t, std::set<size_t>> queues;
  size_t total = 0;
  while (total < want) {
    VnetHdr h;
    size_t q = 0;
    std::optional<Bytes> w = b->pipe->TakeVnet(&h, kArrives, &q);
    if (!w) break;
    std::vector<Bytes> pkts =
        h.gso_type == VnetHdr::kGsoNone ? std::vector<Bytes>{*w} : CutAll(h, *w, 1300);
    for (const Bytes& p : pkts) {
      const uint16_t port = static_cast<uint16_t>(p[40] << 8 | p[41]);
      got[port].push_back((Get32(p.data() + 44) - 1000) / static_cast<uint32_t>(mss));
      queues[port].insert(q);
      ++total;
    }
  }
  EXPECT_EQ(total, want);
  for (const auto& [port, n] : sent) {
    std::vector<uint32_t> in_order(n);
    for (uint32_t i = 0; i < n; ++i) in_order[i] = i;
    EXPECT_EQ(got[port], in_order) << "flow " << port << (port == sharer ? " (sharer)" : "");
    EXPECT_EQ(queues[port].size(), 1u) << "flow " << port << (port == sharer ? " (sharer)" : "");
  }
}

}  // namespace
}  // namespace korvel::dadaze::engine::testing
