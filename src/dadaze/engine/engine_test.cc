#include "dadaze/engine/engine.h"

#include <gtest/gtest.h>

#include "dadaze/engine/test_pair.h"
#include "dadaze/engine/udp.h"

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

namespace korvel::dadaze::engine::testing {
namespace {

TEST_F(PairTest, CloseReachesThePeerAtOnce) {
  a_->pipe->Inject(UDPPacket(a_->vpn, b_->vpn, 1, 2, "x"));
  ASSERT_TRUE(b_->pipe->Take());
  ASSERT_EQ(b_->ctl->MainHosts().size(), 1u);
  EXPECT_TRUE(a_->ctl->CloseTunnel(b_->vpn));
  EXPECT_TRUE(a_->ctl->MainHosts().empty());
  EXPECT_TRUE(
      Eventually([&] { return b_->ctl->MainHosts().empty(); }, std::chrono::milliseconds(500)));
  EXPECT_FALSE(a_->ctl->CloseTunnel(b_->vpn));
  // A new packet makes a new tunnel.
  a_->pipe->Inject(UDPPacket(a_->vpn, b_->vpn, 1, 2, "again"));
  std::optional<Bytes> got = b_->pipe->Take();
  ASSERT_TRUE(got);
  EXPECT_EQ(Read(*got).payload, "again");
}

// A device whose activation fails, to see what Stop releases after it.
class BrokenDevice : public Device {
 public:
  explicit BrokenDevice(std::shared_ptr<std::atomic<bool>> closed) : closed_(std::move(closed)) {}
  Status Activate() override { return Fail("no such device"); }
  Status Close() override {
    *closed_ = true;
    return Ok();
  }
  std::string Name() const override { return "broken"; }
  std::vector<IPPrefix> Networks() const override { return {}; }
  Result<size_t> Read(std::span<uint8_t>) override { return Fail(kErrDeviceClosed); }
  Result<size_t> Write(std::span<const uint8_t> p) override { return p.size(); }
  std::span<const Gateway> RoutesFor(IPAddr) const override { return {}; }
  bool SupportsMultiqueue() const override { return false; }
  Result<std::unique_ptr<Device>> NewMultiQueueReader() override { return Fail("none"); }

 private:
  std::shared_ptr<std::atomic<bool>> closed_;
};

bool CanBind(uint16_t port) {
  Result<std::unique_ptr<UDPConn>> c = UDPConn::Listen("127.0.0.1", port);
  return c.has_value();
}

TEST(Lifecycle, StatesMetricsAndWhatStopReleases) {
  const TestCA ca = MakeCA(5, "life ca");
  const TestHost h = MakeHost(ca, {.name = "life", .networks = {"fd00:73::1/64"}});
  std::shared_ptr<Config> c = *LoadConfig(HostConfig(ca.pem, h, kQuick), Logger::Discard());

  // A test creates nothing that runs: no socket, no device.
  bool made = false;
  DeviceFactory counting = [&](const DeviceSpec&) -> Result<std::unique_ptr<Device>> {
    made = true;
    return Fail("unused");
  };
  std::unique_ptr<Control> test = *Create(c, true, "korvel-edge", Logger::Discard(), counting);
  EXPECT_FALSE(made);
  EXPECT_EQ(test->ListenPort(), 0);
  EXPECT_EQ(test->State(), kStateCreated);
  Status st = test->Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "engine: a configuration test doesn't start");
  // The counters record reads these names from creation on.
  for (std::string_view name :
       {"hostmap.main.hosts", "hostmap.pending.hosts", "handshake_manager.initiated",
        "handshake_manager.timed_out", "firewall.incoming.dropped.no_rule",
        "firewall.incoming.dropped.local_addr", "firewall.incoming.dropped.remote_addr",
        "firewall.conntrack.count", "messages.rx.message", "messages.tx.message"})
    EXPECT_TRUE(LookupMetric(name)) << name;

  // A failed start is followed by Stop, which frees the port at once.
  auto closed = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<Control> broken =
      *Create(c, false, "korvel-edge", Logger::Discard(),
              [closed](const DeviceSpec&) -> Result<std::unique_ptr<Device>> {
                return std::unique_ptr<Device>(new BrokenDevice(closed));
              });
  const uint16_t port = broken->ListenPort();
  ASSERT_NE(port, 0);
  EXPECT_FALSE(CanBind(port));
  st = broken->Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "no such device");
  broken->Stop();
  EXPECT_EQ(broken->State(), kStateStopped);
  EXPECT_TRUE(*closed);
  EXPECT_TRUE(CanBind(port));

  // The ordinary road: created, running, stopped; Stop again does nothing.
  auto pipe = std::make_shared<MemoryPipe>();
  std::unique_ptr<Control> ok =
      *Create(c, false, "korvel-edge", Logger::Discard(), MemoryFactory(pipe));
  EXPECT_EQ(ok->State(), kStateCreated);
  EXPECT_EQ(pipe->Spec().networks, h.cert.Networks());
  ASSERT_TRUE(ok->Start());
  EXPECT_EQ(ok->State(), kStateRunning);
  EXPECT_TRUE(pipe->Activated());
  EXPECT_FALSE(ok->Start());
  ok->Stop();
  EXPECT_EQ(ok->State(), kStateStopped);
  EXPECT_TRUE(pipe->Closed());
  ok->Stop();
  EXPECT_EQ(ok->State(), kStateStopped);
}

}  // namespace
}  // namespace korvel::dadaze::engine::testing

namespace korvel::dadaze::engine::testing {
namespace {

TEST(Handshakes, APeerThatNeverAnswersTimesOut) {
  const TestCA ca = MakeCA(12, "timeout ca");
  // The address of a socket that is gone: nothing answers there.
  uint16_t dead_port;
  {
    std::unique_ptr<UDPConn> c = *UDPConn::Listen("127.0.0.1", 0);
    dead_port = c->Local().port;
  }
  std::unique_ptr<TestNode> a = StartNode(
      ca.pem, ca, {.name = "a", .networks = {"fd00:78::1/64"}},
      std::string(kOpenFirewall) + "handshakes:\n  try_interval: 10ms\n  retries: 3\n" +
          "static_host_map:\n  'fd00:78::2': ['127.0.0.1:" + std::to_string(dead_port) + "']\n");
  ASSERT_TRUE(a);
  const int64_t initiated = MetricValue(metric::kHandshakesInitiated);
  const int64_t timed_out = MetricValue(metric::kHandshakesTimedOut);
  a->ctl->StartHandshake(*IPAddr::Parse("fd00:78::2"));
  ASSERT_EQ(a->ctl->PendingHosts().size(), 1u);
  EXPECT_EQ(a->ctl->PendingHosts()[0].remote_index, 0u);
  EXPECT_EQ(MetricValue(metric::kHandshakesInitiated), initiated + 1);
  // A second request while one runs starts nothing new.
  a->ctl->StartHandshake(*IPAddr::Parse("fd00:78::2"));
  EXPECT_EQ(MetricValue(metric::kHandshakesInitiated), initiated + 1);
  EXPECT_TRUE(Eventually([&] { return a->ctl->PendingHosts().empty(); }));
  EXPECT_EQ(MetricValue(metric::kHandshakesTimedOut), timed_out + 1);
  EXPECT_TRUE(a->ctl->MainHosts().empty());
}

}  // namespace
}  // namespace korvel::dadaze::engine::testing
