// Three network namespaces joined by veth pairs on a bridge (a fourth
// namespace holds the bridge): a lighthouse that is also a relay, without
// a tun device, and two hosts with tun devices, each a node process
// (testing/nsnode) that this test drives over its standard input and
// output. Host A pings host B's overlay IPv6 address: it learns B's
// underlay from the lighthouse and handshakes directly. Then, with the
// underlay between A and B blackholed, again through the relay. With two
// CAs, the same namespaces carry peer networks: B becomes a partner host P
// whose certificate holds one network inside A's tun.peer_networks and one
// outside, and pings and TCP show each verdict. Under CI a missing
// namespace or /dev/net/tun fails the test; elsewhere it skips.
#include "dadaze/engine/testing/netns.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "dadaze/engine/datapath.h"
#include "dadaze/engine/metrics.h"
#include "dadaze/engine/running_engine.h"
#include "dadaze/engine/test_pair.h"
#include "dadaze/engine/testing/fixture.h"

namespace korvel::dadaze::engine::testing {
namespace {

// A node process inside a namespace.
struct Child : NsChild {
  Child(const std::string& ns, const std::string& config)
      : NsChild(ns, KORVEL_ENGINE_NODE, {config}) {}
};

class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prefix_ = "kv" + std::to_string(::getpid() % 100000);
    if (std::optional<std::string> why = NetnsUnavailable(prefix_ + "p")) {
      if (std::getenv("CI")) FAIL() << *why;
      GTEST_SKIP() << *why;
    }
    std::string why;
    ASSERT_TRUE(lab_.Make(prefix_, {"l", "a", "b"}, &why)) << why;
  }
  std::string Ns(const std::string& n) const { return lab_.Ns(n); }
  std::string Write(const std::string& name, const std::string& text) {
    return lab_.Write(name, text);
  }

  std::string prefix_;
  NsLab lab_;
};

TEST_F(NetnsTest, DirectThenThroughTheRelay) {
  const TestCA ca = MakeCA(41, "netns ca");
  const TestHost l = MakeHost(ca, {.name = "lh", .networks = {"fd00:71::1/64"}});
  const TestHost a = MakeHost(ca, {.name = "a", .networks = {"fd00:71::2/64"}});
  const TestHost b = MakeHost(ca, {.name = "b", .networks = {"fd00:71::3/64"}});
  const std::string common =
      "firewall:\n"
      "  outbound: [{port: any, proto: any, host: any}]\n"
      "  inbound: [{port: any, proto: icmp, host: any}]\n"
      "handshakes:\n  try_interval: 50ms\n  retries: 12\n"
      "punchy:\n  punch: true\n";
  const std::string client = common +
                             "static_host_map:\n  'fd00:71::1': ['10.71.0.1:4242']\n"
                             "lighthouse:\n  hosts: ['fd00:71::1']\n  interval: 2\n"
                             "tun:\n  dev: dz0\n  mtu: 1300\n";
  const std::string listen = "host: '[::]'\n  port: 4242";
  Child lh(Ns("l"), Write("l.yaml", HostConfig(ca.pem, l,
                                               common + "tun:\n  disabled: true\n"
                                                        "lighthouse:\n  am_lighthouse: true\n"
                                                        "relay:\n  am_relay: true\n",
                                               listen)));
  Child hb(Ns("b"),
           Write("b.yaml",
                 HostConfig(ca.pem, b, client + "relay:\n  relays: ['fd00:71::1']\n", listen)));
  Child ha(Ns("a"), Write("a.yaml", HostConfig(ca.pem, a, client, listen)));
  ASSERT_EQ(lh.Line(10000).value_or("(none)"), "ready");
  ASSERT_EQ(hb.Line(10000).value_or("(none)"), "ready");
  ASSERT_EQ(ha.Line(10000).value_or("(none)"), "ready");
  // B's tunnel to the lighthouse carries its record there.
  std::string seen;
  for (int i = 0; i < 100 && seen.find("remote=10.71.0.1:4242") == std::string::npos; ++i) {
    seen = hb.Ask("host fd00:71::1");
    if (seen.find("none") != std::string::npos) ::usleep(50000);
  }
  ASSERT_EQ(seen, "host fd00:71::1 remote=10.71.0.1:4242 relay=-");

  // Direct: A knows only the lighthouse, which tells it where B is.
  EXPECT_EQ(ha.Ask("ping fd00:71::3 5000"), "pong fd00:71::3");
  EXPECT_EQ(ha.Ask("host fd00:71::3"), "host fd00:71::3 remote=10.71.0.3:4242 relay=-");

  // Through the relay: the tunnel closed (B hears of it), the underlay
  // between A and B blackholed both ways.
  EXPECT_EQ(ha.Ask("close fd00:71::3"), "closed fd00:71::3");
  ASSERT_EQ(Shell("ip -n " + Ns("a") + " route add blackhole 10.71.0.3/32"), 0);
  ASSERT_EQ(Shell("ip -n " + Ns("b") + " route add blackhole 10.71.0.2/32"), 0);
  for (int i = 0; i < 40 && hb.Ask("host fd00:71::2") != "host fd00:71::2 none"; ++i)
    ::usleep(25000);
  EXPECT_EQ(hb.Ask("host fd00:71::2"), "host fd00:71::2 none");
  EXPECT_EQ(ha.Ask("ping fd00:71::3 8000", 10000), "pong fd00:71::3");
  EXPECT_EQ(ha.Ask("host fd00:71::3"), "host fd00:71::3 remote=- relay=fd00:71::1");
  EXPECT_EQ(hb.Ask("host fd00:71::2"), "host fd00:71::2 remote=- relay=fd00:71::1");
}

// A tun opened without the kernel's offloads (an older kernel) is read and
// written a packet at a time; a peer with them carries to it all the same:
// echoes both ways, TCP streams each way.
TEST_F(NetnsTest, ATunWithoutOffloadsCarriesPacketByPacket) {
  const TestCA ca = MakeCA(44, "plain ca", {"10.73.0.0/16"});
  const TestHost a = MakeHost(ca, {.name = "a", .networks = {"10.73.0.2/24"}});
  const TestHost b = MakeHost(ca, {.name = "b", .networks = {"10.73.0.3/24"}});
  const std::string common =
      std::string(kOpenFirewall) + kQuick + "tun:\n  dev: dz0\n  mtu: 1300\n" +
      "static_host_map:\n  '10.73.0.2': ['10.71.0.2:4242']\n  '10.73.0.3': ['10.71.0.3:4242']\n";
  const std::string listen = "host: '0.0.0.0'\n  port: 4242";
  NsChild ha(Ns("a"), KORVEL_ENGINE_NODE, {Write("a.yaml", HostConfig(ca.pem, a, common, listen))});
  NsChild hb(Ns("b"), KORVEL_ENGINE_NODE,
             {Write("b.yaml", HostConfig(ca.pem, b, common, listen)), "--no-offloads"});
  ASSERT_EQ(ha.Line(10000).value_or("(none)"), "ready");
  ASSERT_EQ(hb.Line(10000).value_or("(none)"), "ready");
  ASSERT_EQ(hb.Ask("vnet"), "vnet 0");
  ASSERT_EQ(ha.Ask("sink 5201"), "sinking 5201");
  ASSERT_EQ(hb.Ask("sink 5201"), "sinking 5201");
  // The first echoes start the handshake.
  std::string rtt;
  for (int i = 0; i < 20 && (rtt.empty() || rtt == "rtt lost"); ++i)
    rtt = ha.Ask("rtt 10.73.0.3 1", 3000);
  EXPECT_TRUE(rtt.starts_with("rtt ") && rtt != "rtt lost") << rtt;
  rtt = hb.Ask("rtt 10.73.0.2 5", 8000);
  EXPECT_TRUE(rtt.starts_with("rtt ") && rtt != "rtt lost") << rtt;
  EXPECT_TRUE(ha.Ask("send 10.73.0.3 5201 4000000 2", 60000).starts_with("sent 4000000 "));
  EXPECT_TRUE(hb.Ask("send 10.73.0.2 5201 4000000 2", 60000).starts_with("sent 4000000 "));
}

// A host with one core: its tun has one queue, its packet path a reader
// of each kind; with a host that has several queues it carries echoes both
// ways and many TCP streams each way.
TEST_F(NetnsTest, AHostWithOneCoreAndOneQueueCarriesManyStreams) {
  const TestCA ca = MakeCA(45, "one queue ca", {"10.74.0.0/16"});
  const TestHost a = MakeHost(ca, {.name = "a", .networks = {"10.74.0.2/24"}});
  const TestHost b = MakeHost(ca, {.name = "b", .networks = {"10.74.0.3/24"}});
  const std::string common =
      std::string(kOpenFirewall) + kQuick + "tun:\n  dev: dz0\n  mtu: 1300\n" +
      "static_host_map:\n  '10.74.0.2': ['10.71.0.2:4242']\n  '10.74.0.3': ['10.71.0.3:4242']\n";
  const std::string listen = "host: '0.0.0.0'\n  port: 4242";
  NsChild ha(Ns("a"), KORVEL_ENGINE_NODE, {Write("a.yaml", HostConfig(ca.pem, a, common, listen))});
  NsChild hb(Ns("b"), KORVEL_ENGINE_NODE,
             {Write("b.yaml", HostConfig(ca.pem, b, common, listen)), "--one-core"});
  ASSERT_EQ(ha.Line(10000).value_or("(none)"), "ready");
  ASSERT_EQ(hb.Line(10000).value_or("(none)"), "ready");
  ASSERT_EQ(hb.Ask("queues dz0"), "queues 1");
  // Either device's segments fit one send.
  const std::string segment = "segment " + std::to_string(MaxSegment(1300));
  EXPECT_EQ(ha.Ask("segment dz0"), segment);
  EXPECT_EQ(hb.Ask("segment dz0"), segment);
  ASSERT_EQ(ha.Ask("sink 5201"), "sinking 5201");
  ASSERT_EQ(hb.Ask("sink 5201"), "sinking 5201");
  std::string rtt;
  for (int i = 0; i < 20 && (rtt.empty() || rtt == "rtt lost"); ++i)
    rtt = ha.Ask("rtt 10.74.0.3 1", 3000);
  EXPECT_TRUE(rtt.starts_with("rtt ") && rtt != "rtt lost") << rtt;
  rtt = hb.Ask("rtt 10.74.0.2 5", 8000);
  EXPECT_TRUE(rtt.starts_with("rtt ") && rtt != "rtt lost") << rtt;
  EXPECT_TRUE(ha.Ask("send 10.74.0.3 5201 8000000 4", 60000).starts_with("sent 8000000 "));
  EXPECT_TRUE(hb.Ask("send 10.74.0.2 5201 8000000 4", 60000).starts_with("sent 8000000 "));
  EXPECT_EQ(hb.Metric(std::string(metric::kRxReplayed)), 0);
  EXPECT_EQ(ha.Metric(std::string(metric::kRxReplayed)), 0);
}

TEST_F(NetnsTest, PeerNetworksThroughRealTuns) {
  const TestCA own = MakeCA(42, "own ca");
  const TestCA partner = MakeCA(43, "partner ca");
  const std::string pool = own.pem + partner.pem;
  const TestHost l = MakeHost(own, {.name = "lh", .networks = {"fd00:74::1/64"}});
  const TestHost a = MakeHost(own, {.name = "a", .networks = {"fd00:74::2/64"}});
  // One network inside A's peer network, one outside.
  const TestHost p =
      MakeHost(partner, {.name = "p", .networks = {"fd00:75::7/64", "fd00:76::7/64"}});
  const std::string quick = "handshakes:\n  try_interval: 50ms\n  retries: 12\n";
  const std::string to_lh =
      "static_host_map:\n  'fd00:74::1': ['10.71.0.1:4242']\n"
      "lighthouse:\n  hosts: ['fd00:74::1']\n  interval: 2\n";
  const std::string listen = "host: '[::]'\n  port: 4242";
  Child lh(Ns("l"),
           Write("pl.yaml", HostConfig(pool, l,
                                       "firewall:\n"
                                       "  outbound: [{port: any, proto: any, host: any}]\n"
                                       "  inbound: [{port: any, proto: icmp, host: any}]\n" +
                                           quick +
                                           "tun:\n  disabled: true\n"
                                           "  peer_networks: ['fd00:75::/64']\n"
                                           "lighthouse:\n  am_lighthouse: true\n",
                                       listen)));
  Child ha(Ns("a"),
           Write("pa.yaml", HostConfig(pool, a,
                                       "firewall:\n"
                                       "  outbound: [{port: any, proto: any, host: any}]\n"
                                       "  inbound:\n"
                                       "    - {port: any, proto: icmp, host: any}\n"
                                       "    - {port: 22, proto: tcp, host: any}\n"
                                       "    - {port: 80, proto: tcp, ca_sha: " +
                                           partner.fingerprint + "}\n" + quick + to_lh +
                                           "logging:\n  level: debug\n"
                                           "tun:\n  dev: dz0\n  peer_networks: ['fd00:75::/64']\n",
                                       listen)));
  Child hp(Ns("b"), Write("pp.yaml", HostConfig(pool, p,
                                                "firewall:\n"
                                                "  outbound: [{port: any, proto: any, host: any}]\n"
                                                "  inbound: [{port: any, proto: any, host: any}]\n"
                                                "  peer_requires_ca: false\n" +
                                                    quick + to_lh +
                                                    "tun:\n  dev: dz0\n"
                                                    "  peer_networks: ['fd00:74::/64']\n",
                                                listen)));
  ASSERT_EQ(lh.Line(10000).value_or("(none)"), "ready");
  ASSERT_EQ(ha.Line(10000).value_or("(none)"), "ready");
  ASSERT_EQ(hp.Line(10000).value_or("(none)"), "ready");
  // P's record reaches the lighthouse under the address it keeps there.
  for (int i = 0; i < 100 && hp.Ask("host fd00:74::1").find("none") != std::string::npos; ++i)
    ::usleep(50000);
  ASSERT_EQ(hp.Ask("host fd00:74::1"), "host fd00:74::1 remote=10.71.0.1:4242 relay=-");

  // P's pings, first (connection tracking knows no ICMP identifiers, so A's
  // own pings would open the way): A's ICMP rule names no CA, so it admits
  // only our own CAs' peers; from P's dropped network nothing is P's
  // address at A. A answered P's handshake keeping one network of two.
  const int64_t no_rule = ha.Metric("firewall.incoming.dropped.no_rule");
  EXPECT_EQ(hp.Ask("ping fd00:74::2 1500 fd00:75::7"), "timeout fd00:74::2");
  EXPECT_GT(ha.Metric("firewall.incoming.dropped.no_rule"), no_rule);
  EXPECT_EQ(ha.Logs("reason=no matching rule naming").second,
            "DEBUG dropping inbound packet fwPacket={local: fd00:74::2, remote: fd00:75::7, "
            "localPort: 0, remotePort: 0, proto: 58, fragment: false} reason=no matching rule "
            "naming the peer's CA; rules without ca_sha or ca_name only match our own CAs");
  EXPECT_EQ(ha.Metric("handshake_manager.korvel_peer_networks_dropped"), 1);
  EXPECT_EQ(ha.Logs("Dropping peer certificate networks"),
            std::make_pair(1, std::string("WARN Dropping peer certificate networks outside "
                                          "tun.peer_networks: the issuer is not one of our own "
                                          "CAs dropped=[fd00:76::7/64] kept=[fd00:75::7/64] "
                                          "from=10.71.0.3:4242 certName=p fingerprint=") +
                                  p.fingerprint + " issuer=" + partner.fingerprint));
  EXPECT_EQ(ha.Ask("host fd00:75::7"), "host fd00:75::7 remote=10.71.0.3:4242 relay=-");
  EXPECT_EQ(ha.Ask("host fd00:76::7"), "host fd00:76::7 none");
  const int64_t remote = ha.Metric("firewall.incoming.dropped.remote_addr");
  EXPECT_EQ(hp.Ask("ping fd00:74::2 1000 fd00:76::7"), "timeout fd00:74::2");
  EXPECT_GT(ha.Metric("firewall.incoming.dropped.remote_addr"), remote);
  EXPECT_EQ(ha.Logs("reason=remote address is not in remote certificate networks").second,
            "DEBUG dropping inbound packet fwPacket={local: fd00:74::2, remote: fd00:76::7, "
            "localPort: 0, remotePort: 0, proto: 58, fragment: false} reason=remote address is "
            "not in remote certificate networks");

  // A's own pings: our own CA's lighthouse, and P, whose answers come back
  // as replies of A's connection.
  EXPECT_EQ(ha.Ask("ping fd00:74::1 5000"), "pong fd00:74::1");
  EXPECT_EQ(ha.Ask("ping fd00:75::7 5000"), "pong fd00:75::7");

  // TCP: the rule naming P's CA admits it, the one naming none does not.
  ASSERT_EQ(ha.Ask("serve 22"), "serving 22");
  ASSERT_EQ(ha.Ask("serve 80"), "serving 80");
  EXPECT_EQ(hp.Ask("tcp fd00:74::2 80 3000"), "tcp connected");
  EXPECT_EQ(hp.Ask("tcp fd00:74::2 22 1500"), "tcp timeout");
  EXPECT_GT(ha.Logs("localPort: 22, remotePort").first, 0);
}

}  // namespace
}  // namespace korvel::dadaze::engine::testing
