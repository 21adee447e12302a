// Reloads of a running engine: a bad section leaves the running one and
// is returned; listen.port rebinds; a changed CA pool or certificate
// re-checks the tunnels; many flows through one tunnel keep flowing, each
// in its order, across reloads.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "dadaze/engine/test_pair.h"
#include "dadaze/engine/udp.h"

namespace korvel::dadaze::engine::testing {
namespace {

uint16_t FreePort() {
  std::unique_ptr<UDPConn> c = *UDPConn::Listen("127.0.0.1", 0);
  return c->Local().port;
}

class ReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca1_ = MakeCA(9, "ca one");
    ca2_ = MakeCA(10, "ca two");
    b_ = StartNode(ca1_.pem + ca2_.pem, ca2_, {.name = "b", .networks = {"fd00:76::2/64"}},
                   std::string(kOpenFirewall) + kQuick);
    ASSERT_TRUE(b_);
    a_ = StartNode(ca1_.pem + ca2_.pem, ca1_, {.name = "a", .networks = {"fd00:76::1/64"}},
                   std::string(kOpenFirewall) + kQuick + MapTo(*b_));
    ASSERT_TRUE(a_);
    ASSERT_TRUE(Passes(*a_, *b_, "first"));
  }
  // A's configuration with the pool, listen and extra pki lines given.
  std::string AText(const std::string& pool, const std::string& pki_extra = "",
                    const std::string& fw = kOpenFirewall) {
    return HostConfig(pool, a_->host, fw + std::string(kQuick) + MapTo(*b_),
                      "host: 127.0.0.1\n  port: " + std::to_string(a_->port), pki_extra);
  }
  static bool Passes(TestNode& from, TestNode& to, const std::string& what) {
    const Bytes p = UDPPacket(from.vpn, to.vpn, 7, 8, what);
    from.pipe->Inject(p);
    std::optional<Bytes> got = to.pipe->Take(kArrives);
    return got && *got == p;
  }
  TestCA ca1_, ca2_;
  std::unique_ptr<TestNode> a_, b_;
};

TEST_F(ReloadTest, ABadSectionLeavesTheRunningOne) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"", "Empty configuration"},
      {AText(ca1_.pem + ca2_.pem, "", "firewall:\n  inbound: [{port: x, host: any}]\n"),
       "firewall.inbound rule #1: port \"x\" isn't a number, a range, any or fragment"},
      {AText(ca1_.pem + ca2_.pem, "  unsafe_networks_trusted_cas: ['" + ca1_.fingerprint + "']\n"),
       "pki.unsafe_networks_trusted_cas can not be changed by a reload, restart the engine to "
       "apply the change"},
      {AText(ca2_.pem), "pki.cert: certificate isn't signed by a CA of the pool"},
      {AText(ca1_.pem + ca2_.pem) + "timers:\n  connection_alive_interval: 0\n",
       "timers: intervals must be positive"},
  };
  for (const Case& c : cases) {
    Status st = a_->config->Reload(c.text);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().text(), c.want);
    EXPECT_TRUE(Passes(*a_, *b_, "after: " + c.want)) << c.want;
  }
  // A refused change is seen once: the same text again passes, and the
  // running set (none) stays.
  const std::string trusted =
      AText(ca1_.pem + ca2_.pem, "  unsafe_networks_trusted_cas: ['" + ca1_.fingerprint + "']\n");
  EXPECT_FALSE(a_->config->Reload(trusted));
  EXPECT_TRUE(a_->config->Reload(trusted));
  // Two bad sections: both refused, both named.
  Status two = a_->config->Reload(AText(ca2_.pem, "", "firewall:\n  outbound: 7\n"));
  ASSERT_FALSE(two);
  EXPECT_EQ(
      two.error().text(),
      "pki.cert: certificate isn't signed by a CA of the pool\nfirewall.outbound isn't a list");
  EXPECT_TRUE(Passes(*a_, *b_, "still"));
}

TEST_F(ReloadTest, ListenPortRebinds) {
  const uint16_t old_port = b_->port, fresh = FreePort();
  std::string text = HostConfig(ca1_.pem + ca2_.pem, b_->host, std::string(kOpenFirewall) + kQuick,
                                "host: 127.0.0.1\n  port: " + std::to_string(fresh));
  Status st = b_->config->Reload(text);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(b_->ctl->ListenPort(), fresh);
  EXPECT_TRUE(UDPConn::Listen("127.0.0.1", old_port));
  // B's next packet comes from the new port, and A answers there.
  ASSERT_TRUE(Passes(*b_, *a_, "from the new port"));
  EXPECT_EQ(a_->ctl->HostFor(b_->vpn)->remote, "127.0.0.1:" + std::to_string(fresh));
  EXPECT_TRUE(Passes(*a_, *b_, "to the new port"));
}

TEST_F(ReloadTest, APoolWithoutThePeersCAClosesItsTunnel) {
  // Without disconnect_invalid the tunnel stays.
  ASSERT_TRUE(a_->config->Reload(AText(ca1_.pem)));
  EXPECT_EQ(a_->ctl->MainHosts().size(), 1u);
  ASSERT_TRUE(a_->config->Reload(AText(ca1_.pem + ca2_.pem)));
  ASSERT_TRUE(a_->config->Reload(AText(ca1_.pem, "  disconnect_invalid: true\n")));
  EXPECT_TRUE(a_->ctl->MainHosts().empty());
  EXPECT_TRUE(Eventually([&] { return b_->ctl->MainHosts().empty(); }));
  // B's packets no longer make a tunnel: A refuses B's certificate.
  b_->pipe->Inject(UDPPacket(b_->vpn, a_->vpn, 1, 2, "refused"));
  EXPECT_FALSE(a_->pipe->Take(std::chrono::milliseconds(400)));
  EXPECT_TRUE(a_->ctl->MainHosts().empty());
}

TEST_F(ReloadTest, ANewCertificateReplacesTheTunnels) {
  const uint32_t before = a_->ctl->HostFor(b_->vpn)->local_index;
  TestHost renewed = MakeHost(ca1_, {.name = "a", .networks = {"fd00:76::1/64"}});
  std::string text =
      HostConfig(ca1_.pem + ca2_.pem, renewed, std::string(kOpenFirewall) + kQuick + MapTo(*b_),
                 "host: 127.0.0.1\n  port: " + std::to_string(a_->port));
  ASSERT_TRUE(a_->config->Reload(text));
  ASSERT_TRUE(Eventually([&] {
    std::optional<HostRecord> h = b_->ctl->HostFor(a_->vpn);
    return h && h->fingerprint == renewed.fingerprint;
  }));
  EXPECT_NE(a_->ctl->HostFor(b_->vpn)->local_index, before);
  EXPECT_TRUE(Passes(*a_, *b_, "renewed"));
  // Another network is no reload's business.
  TestHost moved = MakeHost(ca1_, {.name = "a", .networks = {"fd00:76::5/64"}});
  Status st = a_->config->Reload(HostConfig(ca1_.pem + ca2_.pem, moved, kQuick));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "pki.cert: the new certificate's networks differ from the running ones; restart the "
            "engine to change them");
}

// Many flows through one tunnel, each from a thread of its own, while A's
// firewall, settings and logging reload under them: every flow goes on
// arriving after each reload, and each flow's packets reach B's device in
// the order they were sent (some may be lost, none overtakes another).
TEST_F(ReloadTest, ManyFlowsKeepTheirOrderAcrossReloads) {
  constexpr int kFlows = 8;
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (int f = 0; f < kFlows; ++f)
    senders.emplace_back([&, f] {
      for (int i = 0; !stop.load(); ++i) {
        a_->pipe->Inject(
            UDPPacket(a_->vpn, b_->vpn, static_cast<uint16_t>(4000 + f), 5000, std::to_string(i)));
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    });
  Mutex mu;
  std::vector<int> last(kFlows, -1);  // GUARDED_BY(mu): the last seq each flow brought
  std::vector<std::string> faults;    // GUARDED_BY(mu)
  std::thread collector([&] {
    while (!stop.load()) {
      std::optional<Bytes> got = b_->pipe->Take(std::chrono::milliseconds(50));
      if (!got) continue;
      const Seen p = Read(*got);
      const int f = p.sport - 4000;
      if (f < 0 || f >= kFlows) continue;
      const int seq = std::stoi(p.payload);
      MutexLock l(mu);
      if (seq <= last[f])
        faults.push_back("flow " + std::to_string(f) + ": " + std::to_string(seq) + " after " +
                         std::to_string(last[f]));
      last[f] = seq;
    }
  });
  const auto all_moved = [&](const std::vector<int>& since) {
    MutexLock l(mu);
    for (int f = 0; f < kFlows; ++f)
      if (last[f] <= since[f] + 5) return false;
    return true;
  };
  const auto now = [&] {
    MutexLock l(mu);
    return last;
  };
  ASSERT_TRUE(Eventually([&] { return all_moved(std::vector<int>(kFlows, -1)); }, kArrives));
  const std::string pool = ca1_.pem + ca2_.pem;
  const std::string udp_only =
      "firewall:\n  outbound: [{port: any, proto: udp, host: any}]\n"
      "  inbound: [{port: any, proto: any, host: any}]\n";
  const std::string reloads[] = {
      AText(pool, "", udp_only),
      AText(pool, "", std::string(kOpenFirewall) + "timers:\n  connection_alive_interval: 7s\n"),
      AText(pool, "", std::string(kOpenFirewall) + "logging:\n  level: info\n"),
      AText(pool),
  };
  for (const std::string& text : reloads) {
    ASSERT_TRUE(a_->config->Reload(text));
    const std::vector<int> before = now();
    EXPECT_TRUE(Eventually([&] { return all_moved(before); }, kArrives));
  }
  stop = true;
  for (std::thread& t : senders) t.join();
  collector.join();
  MutexLock l(mu);
  EXPECT_TRUE(faults.empty()) << faults.size() << " out of order, first: " << faults[0];
  EXPECT_EQ(a_->ctl->MainHosts().size(), 1u);
}

}  // namespace
}  // namespace korvel::dadaze::engine::testing
