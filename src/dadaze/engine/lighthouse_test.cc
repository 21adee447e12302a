// A lighthouse that is also a relay, in one process with its hosts: a host
// learns another's underlay from it, reaches through it a host it must not
// reach directly, and pings the lighthouse itself, which has no device.
#include <gtest/gtest.h>

#include "dadaze/engine/test_pair.h"

namespace korvel::dadaze::engine::testing {
namespace {

class LighthouseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = MakeCA(11, "lh ca");
    l_ = StartNode(ca_.pem, ca_, {.name = "lh", .networks = {"fd00:77::100/64"}},
                   std::string(kOpenFirewall) + kQuick +
                       "tun:\n  disabled: true\nlighthouse:\n  am_lighthouse: true\n"
                       "relay:\n  am_relay: true\n",
                   false);
    ASSERT_TRUE(l_);
    const std::string client = std::string(kOpenFirewall) + kQuick + MapTo(*l_) +
                               "lighthouse:\n  hosts: ['" + l_->vpn.String() +
                               "']\n  interval: 1\n";
    b_ = StartNode(ca_.pem, ca_, {.name = "b", .networks = {"fd00:77::2/64"}},
                   client + "relay:\n  relays: ['" + l_->vpn.String() + "']\n");
    ASSERT_TRUE(b_);
    // B has told the lighthouse where it is once its tunnel to it is up.
    ASSERT_TRUE(Eventually([&] { return l_->ctl->HostFor(b_->vpn).has_value(); }));
    client_ = client;
  }
  TestCA ca_;
  std::string client_;
  std::unique_ptr<TestNode> l_, b_;
};

TEST_F(LighthouseTest, AHostLearnsAnotherFromTheLighthouse) {
  std::unique_ptr<TestNode> a =
      StartNode(ca_.pem, ca_, {.name = "a", .networks = {"fd00:77::1/64"}}, client_);
  ASSERT_TRUE(a);
  const Bytes p = UDPPacket(a->vpn, b_->vpn, 1, 2, "found you");
  a->pipe->Inject(p);
  std::optional<Bytes> got = b_->pipe->Take();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, p);
  std::optional<HostRecord> h = a->ctl->HostFor(b_->vpn);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->remote, "127.0.0.1:" + std::to_string(b_->port));
  EXPECT_FALSE(h->relay);

  // The lighthouse answers echo requests itself.
  a->pipe->Inject(EchoRequest(a->vpn, l_->vpn, 9, 1));
  got = a->pipe->Take();
  ASSERT_TRUE(got);
  const Seen reply = Read(*got);
  EXPECT_EQ(reply.icmp_type, 129);
  EXPECT_EQ(reply.src, l_->vpn);
  EXPECT_EQ(reply.dst, a->vpn);
}

TEST_F(LighthouseTest, AHostThatMayNotGoDirectGoesThroughTheRelay) {
  // Every underlay address the lighthouse tells is refused: only the relay
  // remains.
  std::unique_ptr<TestNode> a =
      StartNode(ca_.pem, ca_, {.name = "a", .networks = {"fd00:77::1/64"}},
                client_ + "  remote_allow_list:\n    '127.0.0.0/8': false\n");
  ASSERT_TRUE(a);
  const Bytes p = UDPPacket(a->vpn, b_->vpn, 1, 2, "relayed");
  a->pipe->Inject(p);
  std::optional<Bytes> got = b_->pipe->Take(std::chrono::milliseconds(4000));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, p);
  std::optional<HostRecord> h = a->ctl->HostFor(b_->vpn);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->relay, l_->vpn);
  EXPECT_EQ(h->remote, "");
  // And back the same way.
  const Bytes back = UDPPacket(b_->vpn, a->vpn, 2, 1, "relayed back");
  b_->pipe->Inject(back);
  got = a->pipe->Take();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, back);
  EXPECT_EQ(b_->ctl->HostFor(a->vpn)->relay, l_->vpn);
}

}  // namespace
}  // namespace korvel::dadaze::engine::testing
