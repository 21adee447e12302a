#include "dadaze/engine/firewall.h"

#include <gtest/gtest.h>

#include "dadaze/engine/test_pair.h"
#include "dadaze/engine/testing/wire_peer.h"

namespace korvel::dadaze::engine::testing {
namespace {

IPAddr A(const char* s) { return *IPAddr::Parse(s); }

TEST(Firewall, RulesThatDoNotParse) {
  const TestCA ca = MakeCA(6, "fw ca");
  const TestHost h = MakeHost(ca, {.name = "h", .networks = {"fd00:74::1/64"}});
  std::shared_ptr<const PKIState> st =
      *ReadPKI(*ParseYAML(HostConfig(ca.pem, h, "")), Now(), Logger::Discard());
  struct Case {
    const char* rules;
    const char* want;
  } cases[] = {
      {"inbound: [{port: x, proto: tcp, host: any}]",
       "firewall.inbound rule #1: port \"x\" isn't a number, a range, any or fragment"},
      {"inbound: [{proto: tcp, host: any}]", "firewall.inbound rule #1: port is missing"},
      {"outbound: [{port: 1, host: any}, {port: 9-2, host: any}]",
       "firewall.outbound rule #2: port range \"9-2\" isn't valid"},
      {"inbound: [{port: any, proto: sctp, host: any}]",
       "firewall.inbound rule #1: proto \"sctp\" isn't any, tcp, udp or icmp"},
      {"inbound: [{port: any}]",
       "firewall.inbound rule #1: at least one of host, group, groups, cidr, local_cidr, ca_sha "
       "or ca_name must be given"},
      {"inbound: [{port: any, cidr: 10.0.0.0/33}]",
       "firewall.inbound rule #1: cidr \"10.0.0.0/33\" isn't a network"},
      {"inbound: {port: any}", "firewall.inbound isn't a list"},
      {"conntrack: {tcp_timeout: 0s}", "firewall.conntrack.tcp_timeout must be positive"},
  };
  for (const Case& c : cases) {
    Result<Node> root = ParseYAML("firewall:\n  " + std::string(c.rules) + "\n");
    ASSERT_TRUE(root) << c.rules << ": " << root.error().text();
    Result<std::unique_ptr<Firewall>> f =
        Firewall::Build(*root, *st->cs, nullptr, 0, Logger::Discard());
    ASSERT_FALSE(f) << c.rules;
    EXPECT_EQ(f.error().text(), c.want);
  }
}

TEST(Firewall, PacketsAreReadThroughExtensionHeaders) {
  Bytes p = UDPPacket(A("fd00::1"), A("fd00::2"), 1111, 53, "q");
  Packet in;
  ASSERT_TRUE(ParsePacket(p, true, in));
  EXPECT_EQ(in.local, A("fd00::2"));
  EXPECT_EQ(in.remote_port, 1111);
  EXPECT_EQ(in.local_port, 53);
  // The same datagram behind a hop-by-hop header of 8 bytes.
  Bytes ext(p.begin(), p.begin() + 40);
  ext[6] = 0;
  const uint8_t hbh[8] = {17, 0, 1, 4, 0, 0, 0, 0};
  ext.insert(ext.end(), hbh, hbh + 8);
  ext.insert(ext.end(), p.begin() + 40, p.end());
  Packet out;
  ASSERT_TRUE(ParsePacket(ext, false, out));
  EXPECT_EQ(out.proto, kProtoUDP);
  EXPECT_EQ(out.local_port, 1111);
  EXPECT_EQ(out.remote, A("fd00::2"));
  // A later IPv4 fragment carries no ports; a cut packet is none.
  Bytes frag = UDPPacket(A("10.0.0.1"), A("10.0.0.2"), 1, 2, "x");
  frag[6] = 0x00;
  frag[7] = 0x10;
  ASSERT_TRUE(ParsePacket(frag, true, in));
  EXPECT_TRUE(in.fragment);
  EXPECT_EQ(in.local_port, 0);
  EXPECT_FALSE(ParsePacket(Bytes(p.begin(), p.begin() + 30), true, in));
}

// B's rules, against peers of two CAs through real tunnels: groups, host,
// CA fingerprint; replies through connection tracking; and the drops the
// counters record.
class FirewallPairs : public ::testing::Test {
 protected:
  void SetUp() override {
    ca1_ = MakeCA(7, "own ca");
    ca2_ = MakeCA(8, "partner ca");
    const std::string pool = ca1_.pem + ca2_.pem;
    const std::string b_fw =
        "firewall:\n"
        "  outbound: [{port: any, proto: any, host: any}]\n"
        "  inbound:\n"
        "    - {port: 22, proto: tcp, groups: [ssh]}\n"
        "    - {port: 80, proto: tcp, ca_sha: " +
        ca2_.fingerprint +
        "}\n"
        "    - {port: any, proto: icmp, host: a}\n"
        "    - {port: 5000-5010, proto: udp, cidr: fd00:75::1/128}\n";
    b_ = StartNode(pool, ca1_, {.name = "b", .networks = {"fd00:75::2/64"}}, b_fw + kQuick);
    ASSERT_TRUE(b_);
    const std::string client_fw =
        "firewall:\n  outbound: [{port: any, proto: any, host: any}]\n  inbound: []\n";
    a_ = StartNode(
        pool, ca1_, {.name = "a", .networks = {"fd00:75::1/64"}, .groups = {"ssh"}},
        client_fw + kQuick + MapTo(*b_) +
            "tun:\n  unsafe_routes:\n    - {route: \"fd99::/64\", via: \"fd00:75::2\"}\n");
    c_ = StartNode(pool, ca2_, {.name = "c", .networks = {"fd00:75::3/64"}},
                   client_fw + kQuick + MapTo(*b_));
    ASSERT_TRUE(a_ && c_);
  }
  // Whether pkt, sent from n, arrives at B within wait.
  bool Reaches(TestNode& n, const Bytes& pkt, std::chrono::milliseconds wait = kArrives) {
    n.pipe->Inject(pkt);
    std::optional<Bytes> got = b_->pipe->Take(wait);
    return got && *got == pkt;
  }
  // The same, sent again until it arrives (a tunnel's handshake may take
  // longer than one wait on a loaded machine), for at most 20 s; the copies
  // that waited with it for the tunnel are taken off B's device after it.
  bool ReachesOnce(TestNode& n, const Bytes& pkt) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!Reaches(n, pkt))
      if (std::chrono::steady_clock::now() > until) return false;
    while (b_->pipe->Take(std::chrono::milliseconds(300))) {
    }
    return true;
  }
  TestCA ca1_, ca2_;
  std::unique_ptr<TestNode> a_, b_, c_;
};

TEST_F(FirewallPairs, InboundRulesConntrackAndDropCounters) {
  // Tunnels first, so that each case below is about the firewall alone.
  ASSERT_TRUE(ReachesOnce(*a_, EchoRequest(a_->vpn, b_->vpn, 1, 1)));
  ASSERT_TRUE(ReachesOnce(*c_, TCPSyn(c_->vpn, b_->vpn, 4000, 80)));
  struct Case {
    const char* what;
    TestNode* from;
    Bytes pkt;
    bool reaches;
    std::string_view counter;  // what a drop adds to
  } cases[] = {
      {"group ssh to 22", a_.get(), TCPSyn(a_->vpn, b_->vpn, 4001, 22), true, {}},
      {"no group to 22", c_.get(), TCPSyn(c_->vpn, b_->vpn, 4002, 22), false,
       metric::kDroppedNoRule},
      {"own CA to the partner CA's 80", a_.get(), TCPSyn(a_->vpn, b_->vpn, 4003, 80), false,
       metric::kDroppedNoRule},
      {"host a pings", a_.get(), EchoRequest(a_->vpn, b_->vpn, 2, 1), true, {}},
      {"host c pings", c_.get(), EchoRequest(c_->vpn, b_->vpn, 2, 1), false,
       metric::kDroppedNoRule},
      {"cidr and port range", a_.get(), UDPPacket(a_->vpn, b_->vpn, 1, 5005, "u"), true, {}},
      {"cidr, port outside the range", a_.get(), UDPPacket(a_->vpn, b_->vpn, 1, 5011, "u"), false,
       metric::kDroppedNoRule},
      {"a source that isn't a's", a_.get(), UDPPacket(A("fd00:75::77"), b_->vpn, 1, 5005, "u"),
       false, metric::kDroppedRemoteAddr},
      // A does not send for a network b's certificate doesn't hold.
      {"an unsafe route to a network b doesn't route", a_.get(),
       UDPPacket(a_->vpn, A("fd99::5"), 1, 5005, "u"), false, metric::kOutDroppedRemoteAddr},
  };
  for (Case& c : cases) {
    const int64_t before = c.counter.empty() ? 0 : MetricValue(c.counter);
    EXPECT_EQ(Reaches(*c.from, c.pkt, c.reaches ? kArrives : kDropped), c.reaches) << c.what;
    if (!c.counter.empty()) {
      EXPECT_TRUE(Eventually([&] { return MetricValue(c.counter) == before + 1; }))
          << c.what << ": " << c.counter;
    }
  }
  // A peer that sends for such a network anyway meets B's own check.
  std::unique_ptr<WirePeer> rogue = *WirePeer::Open();
  const TestHost r = MakeHost(ca1_, {.name = "rogue", .networks = {"fd00:75::9/64"}});
  Result<Session> s = rogue->Initiate({r.cert.Marshal(), r.priv}, {A("127.0.0.1"), b_->port});
  ASSERT_TRUE(s) << s.error().text();
  const int64_t local = MetricValue(metric::kDroppedLocalAddr);
  ASSERT_TRUE(
      rogue->Send({A("127.0.0.1"), b_->port},
                  rogue->Seal(*s, 0, UDPPacket(A("fd00:75::9"), A("fd99::5"), 1, 5005, "u"))));
  EXPECT_FALSE(b_->pipe->Take(kDropped));
  EXPECT_TRUE(Eventually([&] { return MetricValue(metric::kDroppedLocalAddr) == local + 1; }));
  // A has no inbound rules: B's answer to A's connection comes in, B's own
  // new connection to A does not.
  b_->pipe->Inject(UDPPacket(b_->vpn, a_->vpn, 5005, 1, "answer"));
  std::optional<Bytes> got = a_->pipe->Take();
  ASSERT_TRUE(got);
  EXPECT_EQ(Read(*got).payload, "answer");
  const int64_t no_rule = MetricValue(metric::kDroppedNoRule);
  b_->pipe->Inject(UDPPacket(b_->vpn, a_->vpn, 5005, 2, "unasked"));
  EXPECT_FALSE(a_->pipe->Take(kDropped));
  EXPECT_TRUE(Eventually([&] { return MetricValue(metric::kDroppedNoRule) == no_rule + 1; }));
  EXPECT_GT(MetricValue(metric::kConntrack), 0);
}

}  // namespace
}  // namespace korvel::dadaze::engine::testing
