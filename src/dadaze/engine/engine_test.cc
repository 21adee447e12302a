#include "dadaze/engine/engine.h"

#include <gtest/gtest.h>

#include "dadaze/engine/test_pair.h"

namespace korvel::dadaze::engine::testing {
namespace {

class PairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = MakeCA(1, "org ca");
    b_ = StartNode(ca_.pem, ca_, {.name = "b", .networks = {"fd00:71::2/64"}},
                   std::string(kOpenFirewall) + kQuick);
    ASSERT_TRUE(b_);
    a_ = StartNode(ca_.pem, ca_, {.name = "a", .networks = {"fd00:71::1/64"}},
                   std::string(kOpenFirewall) + kQuick + MapTo(*b_));
    ASSERT_TRUE(a_);
  }
  TestCA ca_;
  std::unique_ptr<TestNode> a_, b_;
};

TEST_F(PairTest, HandshakeCarriesPacketsBothWays) {
  EXPECT_EQ(a_->ctl->State(), kStateRunning);
  const Bytes ping = UDPPacket(a_->vpn, b_->vpn, 5000, 53, "hello");
  a_->pipe->Inject(ping);
  std::optional<Bytes> got = b_->pipe->Take();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, ping);
  const Bytes pong = UDPPacket(b_->vpn, a_->vpn, 53, 5000, "world");
  b_->pipe->Inject(pong);
  got = a_->pipe->Take();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, pong);

  std::vector<HostRecord> am = a_->ctl->MainHosts(), bm = b_->ctl->MainHosts();
  ASSERT_EQ(am.size(), 1u);
  ASSERT_EQ(bm.size(), 1u);
  EXPECT_EQ(am[0].local_index, bm[0].remote_index);
  EXPECT_EQ(am[0].remote_index, bm[0].local_index);
  EXPECT_EQ(am[0].vpn_addrs, std::vector<IPAddr>{b_->vpn});
  EXPECT_EQ(am[0].cert_name, "b");
  EXPECT_GE(am[0].message_counter, 2u);  // the confirm and the packet
  EXPECT_EQ(am[0].remote, "127.0.0.1:" + std::to_string(b_->port));
  EXPECT_TRUE(a_->ctl->PendingHosts().empty());
  EXPECT_TRUE(a_->ctl->HostFor(b_->vpn));
}

}  // namespace
}  // namespace korvel::dadaze::engine::testing
