// Peer networks through real tunnels in one process: A of our own CA keeps
// partner peers to tun.peer_networks at each handshake, counts and warns of
// what it drops, refuses peers left with nothing either way, exempts our
// own and trusted CAs, honours unsafe networks as pki.unsafe_networks_
// trusted_cas says, and applies a narrower list at once.
#include <gtest/gtest.h>

#include <thread>

#include "dadaze/engine/test_pair.h"
#include "dadaze/engine/testing/captured_log.h"
#include "dadaze/engine/testing/wire_peer.h"

namespace korvel::dadaze::engine::testing {
namespace peer_pairs_test {

IPAddr A(const char* s) { return *IPAddr::Parse(s); }

constexpr const char* kDropping =
    "Dropping peer certificate networks outside tun.peer_networks: the issuer is not one of our "
    "own CAs";
constexpr const char* kRefusing =
    "Refusing handshake: no peer certificate network is inside tun.peer_networks and the issuer "
    "is not one of our own CAs";

class PeerPairs : public ::testing::Test {
 protected:
  void SetUp() override {
    own_ = MakeCA(71, "own");
    partner_ = MakeCA(72, "partner");
    pool_ = own_.pem + partner_.pem;
  }
  // A partner host: its peer network is A's, it admits A, and it routes
  // for its LAN (a rule's local address may be any).
  std::unique_ptr<TestNode> Partner(std::vector<std::string> nets,
                                    std::vector<std::string> unsafe = {}) {
    return StartNode(pool_, partner_, {.name = "p", .networks = nets, .unsafe = unsafe},
                     std::string(kOpenFirewall) +
                         "  peer_requires_ca: false\n  default_local_cidr_any: true\n" + kQuick +
                         "tun:\n  peer_networks: [10.0.0.0/16]\n");
  }
  // A of our own CA with the peer network 10.1.0.0/16 and rules for the
  // partner; its warnings and debug lines go to cap_.
  std::string AConfig(const std::string& peers, const std::string& map) {
    return "firewall:\n"
           "  outbound: [{port: any, proto: any, host: any}]\n"
           "  inbound:\n"
           "    - {port: 5000, proto: udp, ca_sha: " +
           partner_.fingerprint +
           "}\n"
           "    - {port: 6000, proto: udp, host: any}\n" +
           kQuick + "logging:\n  level: debug\ntun:\n  peer_networks: " + peers + "\n" + map;
  }
  std::unique_ptr<TestNode> StartA(const std::string& map, const std::string& pki_extra = "") {
    return StartNode(pool_, own_, {.name = "a", .networks = {"10.0.0.1/16"}},
                     AConfig("[10.1.0.0/16]", map), true, pki_extra, cap_.logger());
  }
  static std::string Map(const std::string& vpn, const TestNode& n) {
    return "static_host_map:\n  '" + vpn + "': ['127.0.0.1:" + std::to_string(n.port) + "']\n";
  }
  // Whether a UDP packet from src (sent by from's device) reaches to's.
  static bool Reaches(TestNode& from, TestNode& to, const char* src, const char* dst, uint16_t port,
                      const std::string& what, std::chrono::milliseconds wait = kArrives) {
    const Bytes p = UDPPacket(A(src), A(dst), 4000, port, what);
    from.pipe->Inject(p);
    std::optional<Bytes> got = to.pipe->Take(wait);
    return got && *got == p;
  }
  std::string Drops(std::string_view reason) const {
    std::string out;
    for (const std::string& l : cap_.With("dropping inbound packet"))
      if (l.ends_with("reason=" + std::string(reason))) out += l + "\n";
    return out;
  }
  TestCA own_, partner_;
  std::string pool_;
  CapturedLog cap_;
};

TEST_F(PeerPairs, APartnerKeepsOnlyWhatLiesInsideThePeerNetworks) {
  std::unique_ptr<TestNode> p = Partner({"10.1.0.7/16", "192.168.77.7/24"});
  ASSERT_TRUE(p);
  std::unique_ptr<TestNode> a = StartA(Map("10.1.0.7", *p));
  ASSERT_TRUE(a);
  EXPECT_EQ(cap_.With("tun.peer_networks enabled").size(), 1u);
  const int64_t dropped = MetricValue(metric::kPeerNetworksDropped);
  // A reaches the partner at its kept address (the lighthouse hosts and the
  // static map inside a peer network draw no warning).
  ASSERT_TRUE(Reaches(*a, *p, "10.0.0.1", "10.1.0.7", 9, "hello"));
  std::optional<HostRecord> h = a->ctl->HostFor(A("10.1.0.7"));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->vpn_addrs, std::vector<IPAddr>{A("10.1.0.7")});
  EXPECT_FALSE(a->ctl->HostFor(A("192.168.77.7")));
  EXPECT_EQ(MetricValue(metric::kPeerNetworksDropped), dropped + 1);
  EXPECT_EQ(
      cap_.With(kDropping),
      std::vector<std::string>{"WARN " + std::string(kDropping) +
                               " dropped=[192.168.77.7/24] kept=[10.1.0.7/16] from=127.0.0.1:" +
                               std::to_string(p->port) + " certName=p fingerprint=" +
                               p->host.fingerprint + " issuer=" + partner_.fingerprint});
  EXPECT_TRUE(cap_.With("static_host_map: an address outside our networks; traffic to it will "
                        "not work")
                  .empty());

  // What the partner sends: a rule naming its CA admits it; a rule naming
  // none does not; its dropped network is no address of its here.
  EXPECT_TRUE(Reaches(*p, *a, "10.1.0.7", "10.0.0.1", 5000, "named"));
  const int64_t no_rule = MetricValue(metric::kDroppedNoRule);
  EXPECT_FALSE(Reaches(*p, *a, "10.1.0.7", "10.0.0.1", 6000, "unnamed", kDropped));
  EXPECT_TRUE(Eventually([&] { return MetricValue(metric::kDroppedNoRule) == no_rule + 1; }));
  EXPECT_NE(Drops("no matching rule naming the peer's CA; rules without ca_sha or ca_name only "
                  "match our own CAs"),
            "");
  const int64_t remote = MetricValue(metric::kDroppedRemoteAddr);
  EXPECT_FALSE(Reaches(*p, *a, "192.168.77.7", "10.0.0.1", 5000, "dropped network", kDropped));
  EXPECT_TRUE(Eventually([&] { return MetricValue(metric::kDroppedRemoteAddr) == remote + 1; }));
  EXPECT_NE(Drops("remote address is not in remote certificate networks"), "");

  // The same certificate again within ten minutes: counted, not logged.
  ASSERT_TRUE(a->ctl->CloseTunnel(A("10.1.0.7")));
  ASSERT_TRUE(Reaches(*a, *p, "10.0.0.1", "10.1.0.7", 9, "again"));
  EXPECT_EQ(MetricValue(metric::kPeerNetworksDropped), dropped + 2);
  EXPECT_EQ(cap_.With(kDropping).size(), 1u);

  // A narrower list applies at once to the tunnel that stays: the firewall's
  // current set decides.
  const std::string text = HostConfig(pool_, a->host, AConfig("[10.2.0.0/16]", Map("10.1.0.7", *p)),
                                      "host: 127.0.0.1\n  port: " + std::to_string(a->port));
  ASSERT_TRUE(a->config->Reload(text));
  EXPECT_TRUE(a->ctl->HostFor(A("10.1.0.7")));
  EXPECT_FALSE(Reaches(*p, *a, "10.1.0.7", "10.0.0.1", 5000, "narrowed", kDropped));
  EXPECT_TRUE(Eventually(
      [&] { return Drops("remote address is not within a network that we handle") != ""; }));
}

TEST_F(PeerPairs, NothingKeptRefusesOnBothSides) {
  // A answers a partner whose every network lies outside.
  std::unique_ptr<TestNode> a = StartA("");
  ASSERT_TRUE(a);
  std::unique_ptr<TestNode> out = StartNode(
      pool_, partner_, {.name = "out", .networks = {"192.168.78.7/24", "192.168.79.7/24"}},
      std::string(kOpenFirewall) + kQuick + "tun:\n  peer_networks: [10.0.0.0/16]\n" +
          Map("10.0.0.1", *a));
  ASSERT_TRUE(out);
  const int64_t dropped = MetricValue(metric::kPeerNetworksDropped);
  EXPECT_FALSE(Reaches(*out, *a, "192.168.78.7", "10.0.0.1", 5000, "refused", kDropped));
  EXPECT_TRUE(a->ctl->MainHosts().empty());
  EXPECT_TRUE(a->ctl->PendingHosts().empty());
  EXPECT_GE(MetricValue(metric::kPeerNetworksDropped), dropped + 2);
  EXPECT_EQ(cap_.With(kRefusing).size(), 1u);
  EXPECT_TRUE(Eventually([&] { return out->ctl->PendingHosts().empty(); }));
  EXPECT_TRUE(out->ctl->MainHosts().empty());

  // A asks such a host: its answer ends the handshake, with no tunnel.
  cap_.Clear();
  std::unique_ptr<TestNode> a2 = StartA(Map("10.1.0.8", *out));
  ASSERT_TRUE(a2);
  const int64_t initiated = MetricValue(metric::kHandshakesInitiated);
  a2->ctl->StartHandshake(A("10.1.0.8"));
  EXPECT_TRUE(Eventually([&] { return a2->ctl->PendingHosts().empty(); }));
  EXPECT_TRUE(a2->ctl->MainHosts().empty());
  EXPECT_EQ(MetricValue(metric::kHandshakesInitiated), initiated + 1);
  EXPECT_EQ(cap_.With(kRefusing).size(), 1u);
}

TEST_F(PeerPairs, TheWrongHostAnsweringStartsAgainUntilTheRetriesRunOut) {
  std::unique_ptr<TestNode> p = Partner({"10.1.0.7/16"});
  ASSERT_TRUE(p);
  std::unique_ptr<TestNode> a = StartA(Map("10.1.0.9", *p));
  ASSERT_TRUE(a);
  const int64_t initiated = MetricValue(metric::kHandshakesInitiated);
  a->ctl->StartHandshake(A("10.1.0.9"));
  // Each wrong answer starts the handshake again, until the retries run out.
  EXPECT_TRUE(
      Eventually([&] { return MetricValue(metric::kHandshakesInitiated) >= initiated + 3; }));
  // Settled: no handshake pending, and none started, over a while.
  EXPECT_TRUE(Eventually(
      [&] {
        const int64_t before = MetricValue(metric::kHandshakesInitiated);
        if (!a->ctl->PendingHosts().empty()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return a->ctl->PendingHosts().empty() &&
               MetricValue(metric::kHandshakesInitiated) == before;
      },
      std::chrono::milliseconds(8000)));
  EXPECT_TRUE(a->ctl->MainHosts().empty());
  // Bounded by the retries (10 here), not a loop.
  EXPECT_LE(MetricValue(metric::kHandshakesInitiated), initiated + 12);
  EXPECT_EQ(cap_.With("Incorrect host responded to handshake")[0],
            "INFO Incorrect host responded to handshake intendedVpnAddrs=[10.1.0.9] "
            "haveVpnNetworks=[10.1.0.7/16] certName=p from=127.0.0.1:" +
                std::to_string(p->port));
}

TEST_F(PeerPairs, OwnAndTrustedCAsKeepEverything) {
  // A peer of our own CA with a network outside the peer networks.
  std::unique_ptr<TestNode> o =
      StartNode(pool_, own_, {.name = "o", .networks = {"10.0.0.5/16", "192.168.80.7/24"}},
                std::string(kOpenFirewall) + kQuick);
  ASSERT_TRUE(o);
  // A partner whose CA A trusts for unsafe networks, with a LAN behind it.
  std::unique_ptr<TestNode> p = Partner({"10.1.0.7/16", "192.168.77.7/24"}, {"192.168.5.0/24"});
  ASSERT_TRUE(p);
  std::unique_ptr<TestNode> a =
      StartA(Map("10.0.0.5", *o) + "  '10.1.0.7': ['127.0.0.1:" + std::to_string(p->port) + "']\n",
             "  unsafe_networks_trusted_cas: [" + partner_.fingerprint + "]\n");
  ASSERT_TRUE(a);
  const int64_t dropped = MetricValue(metric::kPeerNetworksDropped);
  ASSERT_TRUE(Reaches(*a, *o, "10.0.0.1", "10.0.0.5", 9, "own"));
  EXPECT_EQ(a->ctl->HostFor(A("10.0.0.5"))->vpn_addrs,
            (std::vector<IPAddr>{A("10.0.0.5"), A("192.168.80.7")}));
  ASSERT_TRUE(Reaches(*a, *p, "10.0.0.1", "10.1.0.7", 9, "trusted"));
  EXPECT_EQ(a->ctl->HostFor(A("10.1.0.7"))->vpn_addrs,
            (std::vector<IPAddr>{A("10.1.0.7"), A("192.168.77.7")}));
  EXPECT_EQ(MetricValue(metric::kPeerNetworksDropped), dropped);
  EXPECT_TRUE(cap_.With(kDropping).empty());
  // The trusted partner's LAN counts: its packets pass the source check.
  EXPECT_TRUE(Reaches(*p, *a, "192.168.5.3", "10.0.0.1", 5000, "from the LAN"));
}

TEST_F(PeerPairs, UnsafeNetworksFollowTheTrustedCAs) {
  std::unique_ptr<TestNode> p = Partner({"10.1.0.7/16"}, {"192.168.5.0/24"});
  ASSERT_TRUE(p);
  // Unset: the foreign peer's overlay networks are scoped, its LAN honoured.
  std::unique_ptr<TestNode> a = StartA(Map("10.1.0.7", *p));
  ASSERT_TRUE(a);
  ASSERT_TRUE(Reaches(*a, *p, "10.0.0.1", "10.1.0.7", 9, "up"));
  EXPECT_TRUE(Reaches(*p, *a, "192.168.5.3", "10.0.0.1", 5000, "honoured"));
  a.reset();
  // Set without the partner's CA: the LAN is left out of its table.
  std::unique_ptr<TestNode> b =
      StartNode(pool_, own_, {.name = "b", .networks = {"10.0.0.2/16"}},
                AConfig("[10.1.0.0/16]", Map("10.1.0.7", *p)), true,
                "  unsafe_networks_trusted_cas: [" + own_.fingerprint + "]\n", cap_.logger());
  ASSERT_TRUE(b);
  ASSERT_TRUE(Reaches(*b, *p, "10.0.0.2", "10.1.0.7", 9, "up"));
  EXPECT_FALSE(Reaches(*p, *b, "192.168.5.3", "10.0.0.2", 5000, "ignored", kDropped));
  EXPECT_TRUE(Eventually(
      [&] { return Drops("remote address is not in remote certificate networks") != ""; }));
  EXPECT_EQ(cap_.With("Ignoring unsafe networks in peer certificate, its issuer is not in "
                      "pki.unsafe_networks_trusted_cas")
                .size(),
            1u);
}

TEST_F(PeerPairs, ABadListAtAReloadKeepsAllThreeHolders) {
  std::unique_ptr<TestNode> p = Partner({"10.1.0.7/16"});
  ASSERT_TRUE(p);
  std::unique_ptr<TestNode> a = StartA(Map("10.1.0.7", *p));
  ASSERT_TRUE(a);
  ASSERT_TRUE(Reaches(*a, *p, "10.0.0.1", "10.1.0.7", 9, "up"));
  const std::string text = HostConfig(pool_, a->host, AConfig("[10.1.0.0/8]", Map("10.1.0.7", *p)),
                                      "host: 127.0.0.1\n  port: " + std::to_string(a->port));
  Status st = a->config->Reload(text);
  ASSERT_FALSE(st);
  const std::string why =
      "Could not parse tun.peer_networks: entry 1 in tun.peer_networks has host bits set, use "
      "10.0.0.0/8";
  EXPECT_EQ(st.error().text(), why + "\n" + why + "\n" + why);
  EXPECT_EQ(cap_.With("failed to reload tun device").size(), 1u);
  EXPECT_TRUE(Reaches(*p, *a, "10.1.0.7", "10.0.0.1", 5000, "still"));
  // The same text again is refused again: nothing took it.
  EXPECT_FALSE(a->config->Reload(text));
}

TEST_F(PeerPairs, APeerHoldingOurOwnAddressIsRefused) {
  std::unique_ptr<TestNode> a = StartA("");
  ASSERT_TRUE(a);
  std::unique_ptr<WirePeer> clone = *WirePeer::Open();
  const TestHost c = MakeHost(own_, {.name = "clone", .networks = {"10.0.0.1/16"}});
  Result<Session> s = clone->Initiate({c.cert.Marshal(), c.priv}, {A("127.0.0.1"), a->port}, 400);
  EXPECT_FALSE(s);
  EXPECT_EQ(
      cap_.With("Refusing to handshake with myself"),
      std::vector<std::string>{"ERROR Refusing to handshake with myself vpnNetworks=[10.0.0.1/16] "
                               "from=127.0.0.1:" +
                               std::to_string(clone->Port()) +
                               " certName=clone certVersion=2 fingerprint=" + c.fingerprint +
                               " issuer=" + own_.fingerprint});
}

TEST_F(PeerPairs, AnUnderlaySenderInsideAPeerNetworkIsRefused) {
  // Loopback itself is the peer network here: every datagram that does not
  // come through a relay is refused before it is read.
  std::unique_ptr<TestNode> a = StartNode(pool_, own_, {.name = "a", .networks = {"10.0.0.1/16"}},
                                          AConfig("[127.0.0.0/8]", ""), true, "", cap_.logger());
  ASSERT_TRUE(a);
  std::unique_ptr<WirePeer> w = *WirePeer::Open();
  const TestHost h = MakeHost(own_, {.name = "w", .networks = {"10.0.0.9/16"}});
  const int64_t invalid = MetricValue(metric::kRxInvalid);
  EXPECT_FALSE(w->Initiate({h.cert.Marshal(), h.priv}, {A("127.0.0.1"), a->port}, 300));
  EXPECT_GT(MetricValue(metric::kRxInvalid), invalid);
  EXPECT_EQ(cap_.With("Refusing to process double encrypted packet")[0],
            "DEBUG Refusing to process double encrypted packet from=127.0.0.1:" +
                std::to_string(w->Port()));
  EXPECT_TRUE(a->ctl->PendingHosts().empty());
}

}  // namespace peer_pairs_test
}  // namespace korvel::dadaze::engine::testing
