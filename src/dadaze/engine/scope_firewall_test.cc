// The firewall's verdicts with peer networks: the source check of a peer's
// network table, the CA scoping of rules that name no CA, its drop reason
// beside a missing rule's, what each build logs, and the re-check of
// connections admitted under the previous rules.
#include <gtest/gtest.h>

#include "dadaze/engine/firewall.h"
#include "dadaze/engine/hostmap.h"
#include "dadaze/engine/testing/captured_log.h"
#include "dadaze/engine/testing/fixture.h"
#include "dadaze/engine/testing/packets.h"

namespace korvel::dadaze::engine::testing {
namespace scope_firewall_test {

// Builds firewalls from YAML text and judges single TCP SYN packets from made-up peers, checking
// both the verdict and the exact log lines. The fixture prepares two CAs, our own host and the
// table of our own networks; each test then pairs a ruleset from Rules with an optional tun
// section, builds it and sends packets through In. A passed packet leaves a connection behind in
// the firewall, so the packets judged by one firewall are not independent of each other. The last
// test relies on that by handing one firewall's connections to its successor.
IPAddr A(const char* s) { return *IPAddr::Parse(s); }

class ScopedRules : public ::testing::Test {
 protected:
  void SetUp() override {
    own_ = MakeCA(61, "own");
    partner_ = MakeCA(62, "partner");
    me_ = MakeHost(own_, {.name = "me", .networks = {"fd00:93::1/64", "10.0.0.1/16"}});
    // Both CAs go into the bundle, so a partner certificate counts as known and only the
    // firewall's scoping tells the two apart. This step's log lines are discarded, as the tests
    // compare captured lines exactly.
    st_ = *ReadPKI(*ParseYAML(HostConfig(own_.pem + partner_.pem, me_, "")), Now(),
                   Logger::Discard());
    for (const IPPrefix& n : st_->cs->networks) own_nets_.Insert(n, true);
  }
  // The text ends inside the firewall section, so extra_fw must be indented by two spaces to
  // become one of its keys; a tun section goes in front, at top level. Port 22 has the one inbound
  // rule that names no CA, while 80 and 81 name the partner by fingerprint and by name.
  std::string Rules(const std::string& extra_fw) const {
    return "firewall:\n"
           "  outbound: [{port: any, proto: any, host: any}]\n"
           "  inbound:\n"
           "    - {port: 22, proto: tcp, host: any}\n"
           "    - {port: 80, proto: tcp, ca_sha: " +
           partner_.fingerprint +
           "}\n"
           "    - {port: 81, proto: tcp, ca_name: partner}\n" +
           extra_fw;
  }
  // With previous set, the new firewall takes over its connection table and counts on from its
  // rules version, as a reload would; without it, it starts with no table and version 0. A failed
  // build fails the test and returns null.
  std::unique_ptr<Firewall> Build(const std::string& yaml, const Logger& log,
                                  const Firewall* previous = nullptr) {
    Result<Node> root = ParseYAML(yaml);
    EXPECT_TRUE(root) << root.error().text();
    Result<std::unique_ptr<Firewall>> f =
        Firewall::Build(*root, *st_->cs, previous ? previous->conntrack() : nullptr,
                        previous ? previous->rules_version() : 0, log);
    EXPECT_TRUE(f) << f.error().text();
    return f ? std::move(*f) : nullptr;
  }
  // A peer host as a handshake leaves it: its kept addresses and table.
  std::unique_ptr<HostInfo> Peer(const TestCA& ca, std::vector<std::string> nets,
                                 std::vector<std::string> unsafe = {}, bool honours = true) {
    TestHost h = MakeHost(ca, {.name = "peer", .networks = nets, .unsafe = unsafe});
    auto pc = std::make_shared<PeerCert>();
    pc->cert = h.cert;
    pc->fingerprint = h.fingerprint;
    pc->issuer = ca.fingerprint;
    pc->ca_name = ca.cert.Name();
    auto host = std::make_unique<HostInfo>(1);
    for (const IPPrefix& n : h.cert.Networks()) host->vpn_addrs.push_back(n.Addr());
    // The table is derived from vpn_addrs, so those must be filled in first. With honours false,
    // the certificate's unsafe networks are left out of it.
    host->BuildNetworksScoped(own_nets_, host->vpn_addrs, *pc, honours);
    host->cert = pc;
    return host;
  }
  // Parsed as incoming, so dst becomes the local side and port the local port. The remote port is
  // fixed at 40000, which makes repeated calls with the same arguments the same connection. The
  // time handed to Drop is also fixed, at 1, so no connection ages between calls.
  Verdict In(const Firewall& f, const HostInfo& h, const char* src, const char* dst,
             uint16_t port) {
    Packet p;
    EXPECT_TRUE(ParsePacket(TCPSyn(A(src), A(dst), 40000, port), true, p));
    return f.Drop(p, true, h.Peer(), 1);
  }
  TestCA own_, partner_;
  TestHost me_;
  std::shared_ptr<const PKIState> st_;
  PrefixTable<bool> own_nets_;
};

TEST_F(ScopedRules, VerdictsForOwnAndPartnerPeers) {
  CapturedLog cap;
  std::unique_ptr<Firewall> f =
      Build("tun: {peer_networks: [10.1.0.0/16]}\n" + Rules(""), cap.logger());
  ASSERT_TRUE(f);
  EXPECT_EQ(cap.Lines(),
            (std::vector<std::string>{
                "INFO tun.peer_networks enabled peerNetworks=[10.1.0.0/16]",
                "INFO firewall.peer_requires_ca enabled: inbound rules without ca_sha or ca_name "
                "only match our own CAs ownCAs=[" +
                    own_.fingerprint + "]"}));
  std::unique_ptr<HostInfo> own = Peer(own_, {"fd00:93::2/64"});
  // Signed by our own CA but addressed in the peer network: a rule without a CA must refuse it
  // too, so the CA alone doesn't decide.
  std::unique_ptr<HostInfo> own_in_peer = Peer(own_, {"10.1.0.9/16"});
  std::unique_ptr<HostInfo> partner = Peer(partner_, {"10.1.0.7/16"});
  std::unique_ptr<HostInfo> lan = Peer(partner_, {"10.1.0.8/16"}, {"192.168.5.0/24"});
  std::unique_ptr<HostInfo> lan_ignored =
      Peer(partner_, {"10.1.0.8/16"}, {"192.168.5.0/24"}, false);
  // A peer with one address inside our own networks and no unsafe networks gets no table at all.
  EXPECT_EQ(own->networks, nullptr);
  ASSERT_NE(partner->networks, nullptr);
  EXPECT_EQ(*partner->networks->Lookup(A("10.1.0.7")), kNetworkVPNPeer);
  EXPECT_EQ(*lan->networks->Lookup(A("192.168.5.3")), kNetworkUnsafe);
  EXPECT_EQ(lan_ignored->networks->Lookup(A("192.168.5.3")), nullptr);
  struct Case {
    const char* what;
    const HostInfo* peer;
    const char* src;
    const char* dst;
    uint16_t port;
    Verdict want;
  } cases[] = {
      {"own CA, rule without a CA", own.get(), "fd00:93::2", "fd00:93::1", 22, Verdict::kPass},
      {"own CA, no rule", own.get(), "fd00:93::2", "fd00:93::1", 443, Verdict::kNoRule},
      {"partner, rule without a CA", partner.get(), "10.1.0.7", "10.0.0.1", 22,
       Verdict::kNoRuleNamingCA},
      {"partner, ca_sha", partner.get(), "10.1.0.7", "10.0.0.1", 80, Verdict::kPass},
      {"partner, ca_name", partner.get(), "10.1.0.7", "10.0.0.1", 81, Verdict::kPass},
      {"partner, no rule", partner.get(), "10.1.0.7", "10.0.0.1", 443, Verdict::kNoRule},
      {"own CA from a peer network", own_in_peer.get(), "10.1.0.9", "10.0.0.1", 22,
       Verdict::kNoRuleNamingCA},
      {"partner, not its address", partner.get(), "10.1.9.9", "10.0.0.1", 80, Verdict::kRemoteAddr},
      {"partner's honoured LAN, ca_sha", lan.get(), "192.168.5.3", "10.0.0.1", 80, Verdict::kPass},
      {"partner's honoured LAN, rule without a CA", lan.get(), "192.168.5.3", "10.0.0.1", 22,
       Verdict::kNoRuleNamingCA},
      {"partner's ignored LAN", lan_ignored.get(), "192.168.5.3", "10.0.0.1", 80,
       Verdict::kRemoteAddr},
      {"not our address", partner.get(), "10.1.0.7", "172.16.0.1", 80, Verdict::kLocalAddr},
  };
  for (const Case& c : cases) EXPECT_EQ(In(*f, *c.peer, c.src, c.dst, c.port), c.want) << c.what;
  // Outbound rules without a CA keep matching partner peers.
  Packet out;
  // Ports 5000 and 9999 belong to no connection admitted above, so the pass has to come from the
  // outbound rule itself.
  ASSERT_TRUE(ParsePacket(TCPSyn(A("10.0.0.1"), A("10.1.0.7"), 5000, 9999), false, out));
  EXPECT_EQ(f->Drop(out, false, partner->Peer(), 1), Verdict::kPass);

  EXPECT_EQ(VerdictText(Verdict::kNoRuleNamingCA),
            "no matching rule naming the peer's CA; rules without ca_sha or ca_name only match our "
            "own CAs");
  EXPECT_EQ(VerdictText(Verdict::kNoRule), "no matching rule in firewall table");
  EXPECT_EQ(VerdictText(Verdict::kRemoteAddr),
            "remote address is not in remote certificate networks");
  EXPECT_EQ(VerdictText(Verdict::kRemoteNotHandled),
            "remote address is not within a network that we handle");
  EXPECT_EQ(VerdictText(Verdict::kLocalAddr),
            "local address is not in list of handled local addresses");
}

TEST_F(ScopedRules, TheKeyOffAndNoPeerNetworks) {
  CapturedLog cap;
  std::unique_ptr<HostInfo> partner = Peer(partner_, {"10.1.0.7/16"});
  // Off: rules without a CA match peers of every CA; one warning per build.
  std::unique_ptr<Firewall> off = Build(
      "tun: {peer_networks: [10.1.0.0/16]}\n" + Rules("  peer_requires_ca: false\n"), cap.logger());
  EXPECT_EQ(In(*off, *partner, "10.1.0.7", "10.0.0.1", 22), Verdict::kPass);
  EXPECT_EQ(cap.With("firewall.peer_requires_ca is false: inbound rules without ca_sha or ca_name "
                     "also match peers of every trusted CA")
                .size(),
            1u);
  // Without peer networks (unset, null or empty) the key changes nothing.
  // At its default (true, as control renders it for every machine) that is
  // said at debug level only; turned off, it is warned of once per build;
  // unset, nothing is said.
  const std::string kNoEffect = "firewall.peer_requires_ca has no effect without tun.peer_networks";
  // Each want holds the lines of three builds together, hence three copies of the message or none.
  struct Case {
    const char* key;
    Level level;  // the configured logging.level
    std::vector<std::string> want;
  } cases[] = {
      {"  peer_requires_ca: true\n", Level::kInfo, {}},
      {"  peer_requires_ca: true\n", Level::kDebug,
       std::vector<std::string>(3, "DEBUG " + kNoEffect)},
      {"  peer_requires_ca: false\n", Level::kInfo,
       std::vector<std::string>(3, "WARN " + kNoEffect)},
      {"", Level::kDebug, {}},
  };
  for (const Case& c : cases) {
    const char* key = c.key;
    // The comparison below is exact, so lines from the build above or the previous case would
    // break it.
    cap.Clear();
    Logger log = cap.logger();
    log.SetConfigured(c.level);
    std::unique_ptr<Firewall> f = Build(Rules(key), log);
    std::unique_ptr<Firewall> null = Build("tun: {peer_networks: ~}\n" + Rules(key), log);
    std::unique_ptr<Firewall> empty = Build("tun: {peer_networks: []}\n" + Rules(key), log);
    EXPECT_EQ(null->PeerNetworks(), nullptr);
    EXPECT_EQ(empty->PeerNetworks(), nullptr);
    EXPECT_EQ(cap.Lines(), c.want) << key << " at " << LevelName(c.level);
    EXPECT_EQ(f->PeerNetworks(), nullptr);
    // With no peer networks there is nothing to scope, so the list of own CAs stays empty.
    EXPECT_TRUE(f->own_cas().empty());
    // A partner address outside our own networks is nobody's to handle.
    EXPECT_EQ(In(*f, *partner, "10.1.0.7", "10.0.0.1", 22), Verdict::kRemoteNotHandled) << key;
  }
  Result<Node> bad = ParseYAML("tun: {peer_networks: [10.0.0.0/8]}\n" + Rules(""));
  Result<std::unique_ptr<Firewall>> f = Firewall::Build(*bad, *st_->cs, nullptr, 0, cap.logger());
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().text(),
            "Could not parse tun.peer_networks: entry 1 in tun.peer_networks overlaps the "
            "configured vpn networks; peer network: 10.0.0.0/8, network: 10.0.0.0/16");
}

TEST_F(ScopedRules, ANewRulesetRechecksConnectionsAtTheirNextPacket) {
  CapturedLog cap;
  Logger dlog = cap.logger();
  // The line about a dropped connection is logged at debug level, so the logger has to let that
  // level through.
  dlog.SetConfigured(Level::kDebug);
  std::unique_ptr<HostInfo> own = Peer(own_, {"fd00:93::2/64"});
  std::unique_ptr<HostInfo> partner = Peer(partner_, {"10.1.0.7/16"});
  const std::string peers = "tun: {peer_networks: [10.1.0.0/16]}\n";
  std::unique_ptr<Firewall> off = Build(peers + Rules("  peer_requires_ca: false\n"), dlog);
  ASSERT_EQ(In(*off, *partner, "10.1.0.7", "10.0.0.1", 22), Verdict::kPass);
  ASSERT_EQ(In(*off, *own, "fd00:93::2", "fd00:93::1", 22), Verdict::kPass);
  // One entry for each of the two passed packets; both are carried into the next firewall.
  EXPECT_EQ(off->conntrack()->size(), 2u);
  cap.Clear();
  // Leaving the key out puts scoping back on, so the port 22 rule that admitted the partner no
  // longer covers it, though it still covers our own peer.
  std::unique_ptr<Firewall> on = Build(peers + Rules(""), dlog, off.get());
  EXPECT_EQ(on->rules_version(), off->rules_version() + 1);
  // The partner's connection goes at its next packet; ours stays.
  EXPECT_EQ(In(*on, *partner, "10.1.0.7", "10.0.0.1", 22), Verdict::kNoRuleNamingCA);
  EXPECT_EQ(In(*on, *own, "fd00:93::2", "fd00:93::1", 22), Verdict::kPass);
  // The refused packet also removed its entry: two connections became one.
  EXPECT_EQ(on->conntrack()->size(), 1u);
  const std::string v = std::to_string(on->rules_version()),
                    old = std::to_string(off->rules_version());
  EXPECT_EQ(cap.With("dropping old conntrack entry, does not match new ruleset"),
            std::vector<std::string>{
                "DEBUG dropping old conntrack entry, does not match new ruleset fwPacket={local: "
                "10.0.0.1, remote: 10.1.0.7, localPort: 22, remotePort: 40000, proto: 6, "
                "fragment: false} incoming=true rulesVersion=" +
                v + " oldRulesVersion=" + old});
  // Our own peer's connection was judged again just once and kept.
  EXPECT_EQ(cap.With("keeping old conntrack entry, does match new ruleset").size(), 1u);
}

}  // namespace scope_firewall_test
}  // namespace korvel::dadaze::engine::testing
