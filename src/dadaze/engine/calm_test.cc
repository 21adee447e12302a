// The calm path: while a tunnel is calm one thread serves the socket and
// the device; a burst either way, arriving while it does, hands the work
// to the readers of the busy path and must arrive whole, each flow in the
// order sent and the tunnel's counters in order; once calm again, the one
// thread serves again.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "dadaze/engine/test_pair.h"
#include "dadaze/engine/testing/wire_peer.h"

namespace korvel::dadaze::engine::testing {
namespace {

// An engine over a memory device that can be waited on beside the socket,
// as a tun can (reads that wait apart, or in the read: the parameter), and
// a peer of the second reading of the wire format with a tunnel to it.
class CalmPathTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    auto pipe = std::make_shared<MemoryPipe>();
    pipe->Poll(true);
    pipe->BlockInRead(GetParam());
    pipe->Descriptor(true);
    ca_ = MakeCA(5, "calm ca");
    peer_host_ = MakeHost(ca_, {.name = "peer", .networks = {"fd00:74::9/64"}});
    e_ = StartNode(ca_.pem, ca_, {.name = "engine", .networks = {"fd00:74::1/64"}},
                   std::string(kOpenFirewall) + kQuick, true, "", Logger(Level::kWarn),
                   std::move(pipe));
    ASSERT_TRUE(e_);
    peer_vpn_ = peer_host_.cert.Networks()[0].Addr();
    peer_ = *WirePeer::Open();
    to_ = AddrPort{*IPAddr::Parse("127.0.0.1"), e_->port};
    Result<Session> s = peer_->Initiate({peer_host_.cert.Marshal(), peer_host_.priv}, to_);
    ASSERT_TRUE(s) << s.error().text();
    s_ = std::move(*s);
    ASSERT_TRUE(Eventually([&] { return e_->ctl->MainHosts().size() == 1; }));
  }

  // Packet seq of flow (its source port) toward the peer, or from it; the
  // payload names both.
  Bytes ToPeer(uint16_t flow, int seq) {
    return UDPPacket(e_->vpn, peer_vpn_, 2000 + flow, 53, fmt::format("{} {}", flow, seq));
  }
  Bytes FromPeer(uint16_t flow, int seq) {
    return UDPPacket(peer_vpn_, e_->vpn, 2000 + flow, 53, fmt::format("{} {}", flow, seq));
  }

  // One packet from the peer to the device, then one from the device to
  // the peer: a calm tunnel's traffic. True when one thread served both
  // (the thread that wrote the peer's packet read the device's).
  bool Exchange(int i) {
    EXPECT_TRUE(peer_->Send(to_, peer_->Seal(s_, 0, FromPeer(0, i))));
    std::optional<Bytes> in = e_->pipe->Take();
    EXPECT_EQ(in, FromPeer(0, i)) << i;
    e_->pipe->Inject(ToPeer(0, i));
    Result<Bytes> dg = peer_->Recv(2000);
    EXPECT_TRUE(dg) << i;
    if (!in || !dg) return false;
    Result<Opened> o = peer_->OpenData(s_, *dg);
    EXPECT_TRUE(o) << o.error().text();
    if (!o) return false;
    EXPECT_EQ(o->payload, ToPeer(0, i)) << i;
    EXPECT_GT(o->counter, counter_) << i;
    counter_ = o->counter;
    return e_->pipe->LastReader() == e_->pipe->LastWriter();
  }

  // Exchanges until one thread has served three in a row: false when it
  // never did.
  bool ServedByOneThread() {
    int in_row = 0;
    for (int i = 0; i < 300 && in_row < 3; ++i) {
      in_row = Exchange(i) ? in_row + 1 : 0;
      if (::testing::Test::HasFailure()) return false;
    }
    return in_row == 3;
  }

  TestCA ca_;
  TestHost peer_host_;
  IPAddr peer_vpn_;
  std::unique_ptr<TestNode> e_;
  std::unique_ptr<WirePeer> peer_;
  AddrPort to_;
  Session s_;
  uint64_t counter_ = 0;
};
INSTANTIATE_TEST_SUITE_P(Reads, CalmPathTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "WaitingInRead" : "WaitingApart";
                         });

TEST_P(CalmPathTest, ABurstWhileOneThreadServesArrivesWholeAndInOrderPerFlow) {
  // Both ways at once, many flows interleaved: more than the calm path's
  // one thread takes, so that it hands over in the middle of the burst.
  constexpr uint16_t kFlows = 4;
  constexpr int kEach = 60;
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(ServedByOneThread()) << "round " << round << ": the calm path never served";
    for (int seq = 0; seq < kEach; ++seq)
      for (uint16_t f = 0; f < kFlows; ++f) {
        ASSERT_TRUE(peer_->Send(to_, peer_->Seal(s_, 0, FromPeer(f, seq))));
        e_->pipe->Inject(ToPeer(f, seq));
      }
    // Into the device: every packet, each flow's in the order sent.
    std::map<uint16_t, int> next;
    for (int i = 0; i < kFlows * kEach; ++i) {
      std::optional<Bytes> pkt = e_->pipe->Take();
      ASSERT_TRUE(pkt) << "round " << round << ": " << i << " of " << kFlows * kEach;
      const Seen s = Read(*pkt);
      const uint16_t f = static_cast<uint16_t>(s.sport - 2000);
      ASSERT_LT(f, kFlows);
      EXPECT_EQ(s.payload, fmt::format("{} {}", f, next[f])) << "round " << round;
      ++next[f];
    }
    // To the peer: every packet, each flow's in order, under counters in
    // the order they left.
    next.clear();
    for (int i = 0; i < kFlows * kEach; ++i) {
      Result<Bytes> dg = peer_->Recv(2000);
      ASSERT_TRUE(dg) << "round " << round << ": " << i << " of " << kFlows * kEach;
      Result<Opened> o = peer_->OpenData(s_, *dg);
      ASSERT_TRUE(o) << o.error().text();
      EXPECT_GT(o->counter, counter_) << "round " << round << ": " << i;
      counter_ = o->counter;
      const Seen s = Read(o->payload);
      const uint16_t f = static_cast<uint16_t>(s.sport - 2000);
      ASSERT_LT(f, kFlows);
      EXPECT_EQ(s.payload, fmt::format("{} {}", f, next[f])) << "round " << round;
      ++next[f];
    }
  }
  // And once calm again, one thread serves again.
  EXPECT_TRUE(ServedByOneThread());
}

}  // namespace
}  // namespace korvel::dadaze::engine::testing
