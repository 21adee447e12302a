// Reloads of a running engine: a bad section leaves the running one and
// is returned; listen.port rebinds; a changed CA pool or certificate
// re-checks the tunnels.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace korvel::dadaze::engine::testing
