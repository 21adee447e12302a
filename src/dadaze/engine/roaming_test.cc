// A tunnel's peer endpoint against a real engine, with the second reading
// of the wire (testing/wire_peer.h) as the peer: the engine's socket
// connected to the peer, a peer that moves to a new endpoint mid-flow, what
// comes from the old endpoint afterwards, and first messages from
// endpoints the engine doesn't know. The engine's sockets are seen as the
// kernel lists them for this process's network namespace.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dadaze/engine/metrics.h"
#include "dadaze/engine/test_pair.h"
#include "dadaze/engine/testing/wire_peer.h"

namespace korvel::dadaze::engine::testing {
namespace roaming_test {

Identity IdOf(const TestHost& h) { return {h.cert.Marshal(), h.priv}; }

// The remote ports of the IPv4 sockets on local port `port` that are
// connected (state 01 in /proc/net/udp: "local rem st", as HEXIP:HEXPORT).
std::set<uint16_t> ConnectedTo(uint16_t port) {
  std::ifstream in("/proc/self/net/udp");
  std::string line;
  std::getline(in, line);
  std::set<uint16_t> out;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, st;
    f >> sl >> local >> remote >> st;
    const auto port_of = [](const std::string& a) {
      return static_cast<uint16_t>(std::stoul(a.substr(a.find(':') + 1), nullptr, 16));
    };
    if (st == "01" && port_of(local) == port) out.insert(port_of(remote));
  }
  return out;
}

class RoamingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = MakeCA(13, "roaming ca");
    peer_host_ = MakeHost(ca_, {.name = "peer", .networks = {"fd00:73::9/64"}});
    e_ = StartNode(ca_.pem, ca_, {.name = "engine", .networks = {"fd00:73::1/64"}},
                   std::string(kOpenFirewall) + kQuick);
    ASSERT_TRUE(e_);
    to_ = AddrPort{*IPAddr::Parse("127.0.0.1"), e_->port};
    old_ = *WirePeer::Open();
    new_ = *WirePeer::Open();
    Result<Session> s = old_->Initiate(IdOf(peer_host_), to_);
    ASSERT_TRUE(s) << s.error().text();
    s_ = *s;
    // The first datagrams come to the listener; then the engine has a
    // socket connected to the peer.
    Deliver(*old_, "first");
    ASSERT_TRUE(Eventually([&] { return ConnectedTo(e_->port) == Ports({old_.get()}); }));
  }
  static std::set<uint16_t> Ports(std::initializer_list<WirePeer*> ps) {
    std::set<uint16_t> out;
    for (WirePeer* p : ps) out.insert(p->Port());
    return out;
  }
  Bytes ToEngine(const std::string& payload) {
    return UDPPacket(peer_host_.cert.Networks()[0].Addr(), e_->vpn, 1000, 2000, payload);
  }
  Bytes Sealed(const std::string& text) { return old_->Seal(s_, 0, ToEngine(text)); }
  // Sends one datagram from w and expects it on the device.
  void Deliver(WirePeer& w, const std::string& text) {
    ASSERT_TRUE(w.Send(to_, Sealed(text)));
    std::optional<Bytes> got = e_->pipe->Take();
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(Read(*got).payload, text);
  }
  // The engine's next packet to the peer arrives at want (and nothing at
  // the other endpoint).
  void AnswersAt(WirePeer& want, WirePeer& other, const std::string& text) {
    e_->pipe->Inject(UDPPacket(e_->vpn, peer_host_.cert.Networks()[0].Addr(), 2000, 1000, text));
    AddrPort from;
    Result<Bytes> dg = want.Recv(static_cast<int>(kArrives.count()), &from);
    ASSERT_TRUE(dg) << text;
    Result<Opened> o = want.OpenData(s_, *dg);
    ASSERT_TRUE(o) << o.error().text();
    EXPECT_EQ(Read(o->payload).payload, text);
    EXPECT_EQ(from, to_);
    EXPECT_FALSE(other.Recv(static_cast<int>(kDropped.count()))) << text;
  }

  TestCA ca_;
  TestHost peer_host_;
  std::unique_ptr<TestNode> e_;
  AddrPort to_;
  std::unique_ptr<WirePeer> old_, new_;
  Session s_;
};

// The peer moves mid-flow: every datagram reaches the device once, each
// endpoint's in the order sent (across the listener and the sockets; what
// the old endpoint's socket still holds may follow the first of the new
// endpoint's, as two network paths may bring them), the answers follow the
// peer, and the engine's connected socket with them.
TEST_F(RoamingTest, APeerMovingMidFlowLosesNothingAndIsAnsweredWhereItIs) {
  constexpr int kN = 300;
  std::vector<Bytes> dgs;
  for (int i = 0; i < kN; ++i) dgs.push_back(Sealed(std::to_string(i)));
  for (int i = 0; i < kN; ++i) ASSERT_TRUE((i < kN / 2 ? *old_ : *new_).Send(to_, dgs[i]));
  int last_old = -1, last_new = kN / 2 - 1;
  std::set<int> seen;
  for (int i = 0; i < kN; ++i) {
    std::optional<Bytes> got = e_->pipe->Take();
    ASSERT_TRUE(got) << i;
    const int n = std::stoi(Read(*got).payload);
    ASSERT_TRUE(seen.insert(n).second) << n;
    int& last = n < kN / 2 ? last_old : last_new;
    ASSERT_EQ(n, last + 1) << "after " << last;
    last = n;
  }
  AnswersAt(*new_, *old_, "to the new endpoint");
  EXPECT_TRUE(Eventually([&] { return ConnectedTo(e_->port) == Ports({new_.get()}); },
                         std::chrono::milliseconds(10000)));
  Deliver(*new_, "through the new socket");
  AnswersAt(*new_, *old_, "again to the new endpoint");
}

// After the move, from the old endpoint: a datagram sent before the move
// but late arrives and leaves the path where it is; a replay is refused;
// a datagram sent after the move's means the peer went back.
TEST_F(RoamingTest, DatagramsFromTheOldEndpointAfterAMove) {
  const Bytes late = Sealed("late");
  const Bytes seen = Sealed("seen");
  ASSERT_TRUE(old_->Send(to_, seen));
  ASSERT_TRUE(e_->pipe->Take());
  Deliver(*new_, "moved");
  AnswersAt(*new_, *old_, "after the move");

  ASSERT_TRUE(old_->Send(to_, late));
  std::optional<Bytes> got = e_->pipe->Take();
  ASSERT_TRUE(got);
  EXPECT_EQ(Read(*got).payload, "late");
  AnswersAt(*new_, *old_, "after the late one");

  const int64_t replayed = MetricValue(metric::kRxReplayed);
  ASSERT_TRUE(old_->Send(to_, seen));
  EXPECT_FALSE(e_->pipe->Take(kDropped));
  EXPECT_TRUE(Eventually([&] { return MetricValue(metric::kRxReplayed) == replayed + 1; }));
  AnswersAt(*new_, *old_, "after the replay");

  Deliver(*old_, "back");
  AnswersAt(*old_, *new_, "at the old endpoint again");
}

// While the tunnel's peer has a socket of its own, the listener still
// answers first messages: from a host at an endpoint the engine doesn't
// know, and from the peer itself, at its connected endpoint, for a new
// tunnel.
TEST_F(RoamingTest, FirstMessagesAreAnsweredBesideAConnectedPeer) {
  const TestHost other = MakeHost(ca_, {.name = "other", .networks = {"fd00:73::7/64"}});
  std::unique_ptr<WirePeer> third = *WirePeer::Open();
  Result<Session> s3 = third->Initiate(IdOf(other), to_);
  ASSERT_TRUE(s3) << s3.error().text();
  const Bytes in = UDPPacket(other.cert.Networks()[0].Addr(), e_->vpn, 1000, 2000, "third");
  ASSERT_TRUE(third->Send(to_, third->Seal(*s3, 0, in)));
  std::optional<Bytes> got = e_->pipe->Take();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, in);
  EXPECT_TRUE(Eventually([&] { return e_->ctl->MainHosts().size() == 2; }));

  Result<Session> again = old_->Initiate(IdOf(peer_host_), to_);
  ASSERT_TRUE(again) << again.error().text();
  s_ = *again;
  Deliver(*old_, "on the new tunnel");
  AnswersAt(*old_, *new_, "answered on the new tunnel");
}

}  // namespace roaming_test
}  // namespace korvel::dadaze::engine::testing
