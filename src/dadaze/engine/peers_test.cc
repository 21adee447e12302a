// The pieces of peer networks and trusted CAs without a network: parsing,
// the adapter's routes, the warning limiter, the trusted CAs' load and
// reload, and the firewall's verdicts for peers of our own and of a
// partner CA.
#include "dadaze/engine/peers.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dadaze/engine/firewall.h"
#include "dadaze/engine/settings.h"
#include "dadaze/engine/testing/captured_log.h"
#include "dadaze/engine/testing/fixture.h"

namespace korvel::dadaze::engine::testing {
namespace peers_test {

// Both helpers dereference the result unchecked, so they are for literals known to parse. P keeps
// host bits, which the cases below rely on.
IPAddr A(const char* s) { return *IPAddr::Parse(s); }
IPPrefix P(const char* s) { return *IPPrefix::Parse(s); }

// Folds success and failure into one string, so a table row needs a single expected text. The
// "yaml: " prefix tells a broken test document from a refused list.
std::string Parsed(const std::string& yaml, const std::vector<IPPrefix>& own) {
  Result<Node> root = ParseYAML(yaml);
  if (!root) return "yaml: " + root.error().text();
  Result<std::vector<IPPrefix>> r = ParsePeerNetworks(*root, own);
  if (!r) return r.error().text();
  return ListText(*r);
}

TEST(PeerNetworks, ParsingChecksEachEntryInOrder) {
  const std::vector<IPPrefix> own = {P("10.0.0.5/16"), P("fd00:1::5/64")};
  struct Case {
    const char* yaml;
    const char* want;
  } cases[] = {
      {"a: 1", "[]"},
      {"tun: {peer_networks: ~}", "[]"},
      {"tun: {peer_networks: []}", "[]"},
      {"tun: {peer_networks: 10.1.0.0/16}", "tun.peer_networks is not an array"},
      {"tun: {peer_networks: [10.1.0.0/16, 10.1.0.0/16, 'fd00:2::/64']}",
       "[10.1.0.0/16 10.1.0.0/16 fd00:2::/64]"},
      {"tun: {peer_networks: [10.1.0.0/16, 5]}", "entry 2 in tun.peer_networks is not a string: 5"},
      {"tun: {peer_networks: [[10.1.0.0/16]]}",
       "entry 1 in tun.peer_networks is not a string: [10.1.0.0/16]"},
      {"tun: {peer_networks: [x]}",
       "entry 1 in tun.peer_networks failed to parse: netip.ParsePrefix(\"x\"): no '/'"},
      {"tun: {peer_networks: [10.2.0.0/16, 10.1.2.3/16]}",
       "entry 2 in tun.peer_networks has host bits set, use 10.1.0.0/16"},
      {"tun: {peer_networks: [0.0.0.0/0]}",
       "entry 1 in tun.peer_networks is a default route: 0.0.0.0/0"},
      {"tun: {peer_networks: ['::/0']}", "entry 1 in tun.peer_networks is a default route: ::/0"},
      // Overlap either way, with the own network masked.
      {"tun: {peer_networks: [10.0.0.0/8]}",
       "entry 1 in tun.peer_networks overlaps the configured vpn networks; peer network: "
       "10.0.0.0/8, network: 10.0.0.0/16"},
      {"tun: {peer_networks: [10.0.7.0/24]}",
       "entry 1 in tun.peer_networks overlaps the configured vpn networks; peer network: "
       "10.0.7.0/24, network: 10.0.0.0/16"},
      {"tun: {peer_networks: ['fd00:1::/48']}",
       "entry 1 in tun.peer_networks overlaps the configured vpn networks; peer network: "
       "fd00:1::/48, network: fd00:1::/64"},
      // An IPv6 network never overlaps an IPv4 one, even the mapped form.
      {"tun: {peer_networks: ['::ffff:10.0.0.0/104']}", "[::ffff:10.0.0.0/104]"},
  };
  // The YAML is streamed into the failure text, as the rows have no names.
  for (const Case& c : cases) EXPECT_EQ(Parsed(c.yaml, own), c.want) << c.yaml;
}

TEST(PeerNetworks, AdapterRoutesAndTheUnsafeRouteCheck) {
  const TestCA ca = MakeCA(51, "routes ca");
  const TestHost h = MakeHost(ca, {.name = "h", .networks = {"fd00:91::1/64"}});
  std::shared_ptr<const PKIState> st =
      *ReadPKI(*ParseYAML(HostConfig(ca.pem, h, "")), Now(), Logger::Discard());
  // Prints the computed routes as one line, each followed by a space: " via" marks gateways, "
  // peer" a peer route, " off" one that is not installed. The fixed tun.routes entry is there to
  // show where that kind lands in the order.
  auto routes = [&](const std::string& peers, const std::string& unsafe) -> std::string {
    Result<Node> root = ParseYAML("tun:\n  peer_networks: [" + peers + "]\n  unsafe_routes:\n" +
                                  unsafe + "  routes: [{route: 'fd00:91::/96', mtu: 1280}]\n");
    if (!root) return root.error().text();
    Result<AdapterRoutes> r = GetAllRoutesFromConfig(*root, *st->cs, nullptr);
    if (!r) return r.error().text();
    std::string out;
    for (const Route& x : r->routes)
      out += fmt::format("{}{}{}{} ", x.Cidr.String(), x.Via.empty() ? "" : " via",
                         x.Peer ? " peer" : "", x.Install ? "" : " off");
    return out;
  };
  // The indentation belongs to the YAML: each string made from this is one list item under
  // unsafe_routes, so several can be joined.
  const std::string via = "    - {route: ROUTE, via: 'fd00:91::2'}\n";
  auto unsafe = [&](const char* r) {
    std::string s = via;
    s.replace(s.find("ROUTE"), 5, r);
    return s;
  };
  // Order: tun.routes, the unsafe routes, then one peer route per entry.
  EXPECT_EQ(routes("10.1.0.0/16, 10.9.0.0/16", unsafe("10.0.0.0/8")),
            "fd00:91::/96 10.0.0.0/8 via 10.1.0.0/16 peer 10.9.0.0/16 peer ");
  // Only the route's address is tested against the peer networks.
  EXPECT_EQ(routes("10.1.0.0/16", unsafe("10.1.5.0/24")),
            "Could not parse tun.unsafe_routes: entry 1.route in tun.unsafe_routes is contained "
            "within tun.peer_networks; route: 10.1.5.0/24, peer network: 10.1.0.0/16");
  EXPECT_EQ(routes("10.0.0.0/16", unsafe("192.0.2.0/24") + unsafe("10.0.0.0/8")),
            "Could not parse tun.unsafe_routes: entry 2.route in tun.unsafe_routes is contained "
            "within tun.peer_networks; route: 10.0.0.0/8, peer network: 10.0.0.0/16");
  // The prefix of the message names the key at fault; the unsafe route here would pass by itself.
  EXPECT_EQ(routes("10.1.2.0/16", unsafe("10.0.0.0/8")),
            "Could not parse tun.peer_networks: entry 1 in tun.peer_networks has host bits set, "
            "use 10.1.0.0/16");
  // A peer route has no gateways, MTU and metric 0, and is installed.
  EXPECT_EQ(
      PeerRoute(P("10.1.0.0/16")),
      (Route{.MTU = 0, .Metric = 0, .Cidr = P("10.1.0.0/16"), .Install = true, .Peer = true}));
  // With the configuration before: recomputed only when a route key changed.
  Result<Node> a = ParseYAML("tun: {peer_networks: [10.1.0.0/16], mtu: 1300}\n");
  // Differs from the first document in the MTU alone, while the third differs from this one in the
  // peer network alone, so each comparison below tests a single change.
  Result<Node> b = ParseYAML("tun: {peer_networks: [10.1.0.0/16], mtu: 1400}\n");
  Result<Node> c = ParseYAML("tun: {peer_networks: [10.2.0.0/16], mtu: 1400}\n");
  EXPECT_FALSE(GetAllRoutesFromConfig(*b, *st->cs, &*a)->recomputed);
  EXPECT_TRUE(GetAllRoutesFromConfig(*c, *st->cs, &*b)->recomputed);
}

TEST(PeerNetworks, TheWarningLimiterForgetsAfterTenMinutesAndStaysBounded) {
  ScopeLogLimiter l;
  // Time is passed in, so the windows are tested with a fixed start and no waiting.
  const Time t0 = FromUnixSeconds(1'800'000'000);
  EXPECT_TRUE(l.Allow("fp", t0));
  EXPECT_FALSE(l.Allow("fp", t0 + std::chrono::minutes(9)));
  // Measured from the last warning logged, not the last refusal.
  EXPECT_TRUE(l.Allow("fp", t0 + std::chrono::minutes(10)));
  // Nine minutes after the warning at minute 10, so still refused. Measured from the first warning
  // it would be 19 minutes and allowed.
  EXPECT_FALSE(l.Allow("fp", t0 + std::chrono::minutes(19)));
  EXPECT_TRUE(l.Allow("other", t0 + std::chrono::minutes(19)));

  // 1,024 remembered, 600 of them fresh: a new one cuts the map to at most
  // 512 fresh ones before it is added.
  ScopeLogLimiter big;
  // fp0 to fp423 are recorded at t0, the other 600 five minutes later.
  for (int i = 0; i < 1024; ++i)
    ASSERT_TRUE(big.Allow("fp" + std::to_string(i), i < 424 ? t0 : t0 + std::chrono::minutes(5)));
  // The last insert found 1,023 entries, one below the limit, so nothing has been cut yet.
  EXPECT_EQ(big.size(), 1024u);
  // At minute 11 the first 424 are 11 minutes old and dropped; the 600 others are 6 minutes old,
  // and 512 of them fit.
  EXPECT_TRUE(big.Allow("new", t0 + std::chrono::minutes(11)));
  // 512 kept entries and the new one make 513.
  EXPECT_LE(big.size(), 513u);
  // The new entry and at least one old one: a cut that threw everything away would fail here.
  EXPECT_GE(big.size(), 2u);
  // Those old entries are gone: their fingerprints warn again.
  EXPECT_TRUE(big.Allow("fp0", t0 + std::chrono::minutes(11)));
}

// Keeps apart an unset key, "none", and an empty list, "[]", because the first turns the
// restriction off and the second trusts no CA.
std::string Trusted(const std::string& yaml) {
  Result<TrustedCAs> t = ParseUnsafeTrustedCAs(*ParseYAML(yaml));
  if (!t) return t.error().text();
  if (!*t) return "none";
  return ListText(std::vector<std::string>((*t)->begin(), (*t)->end()));
}

TEST(TrustedCAs, EntriesAreSHA256Fingerprints) {
  // The upper-case value comes first in its row, with spaces around it, yet the expected text has
  // it second and in lower case: entries are trimmed and lowered, and the set's order replaces the
  // configuration's. The malformed rows are one character short, carry a prefix, or hold a g at
  // the full length.
  const std::string fp(64, 'a'), upper(64, 'B');
  struct Case {
    std::string yaml;
    std::string want;
  } cases[] = {
      {"pki: {}", "none"},
      {"pki: {unsafe_networks_trusted_cas: ~}", "none"},
      {"pki: {unsafe_networks_trusted_cas: []}", "[]"},
      {"pki: {unsafe_networks_trusted_cas: x}", "pki.unsafe_networks_trusted_cas is not an array"},
      {"pki: {unsafe_networks_trusted_cas: ['  " + upper + "  ', " + fp + "]}",
       "[" + fp + " " + std::string(64, 'b') + "]"},
      {"pki: {unsafe_networks_trusted_cas: [" + fp + ", 12]}",
       "entry 2 in pki.unsafe_networks_trusted_cas is not a string: 12"},
      {"pki: {unsafe_networks_trusted_cas: [" + fp.substr(1) + "]}",
       "entry 1 in pki.unsafe_networks_trusted_cas is not a sha256 CA fingerprint: " +
           fp.substr(1)},
      {"pki: {unsafe_networks_trusted_cas: ['sha256:" + fp + "']}",
       "entry 1 in pki.unsafe_networks_trusted_cas is not a sha256 CA fingerprint: sha256:" + fp},
      {"pki: {unsafe_networks_trusted_cas: ['" + std::string(63, 'a') + "g']}",
       "entry 1 in pki.unsafe_networks_trusted_cas is not a sha256 CA fingerprint: " +
           std::string(63, 'a') + "g"},
  };
  // Each row is parsed alone, with no PKI, so these messages lack the "Could not parse" prefix
  // that the load adds below.
  for (const Case& c : cases) EXPECT_EQ(Trusted(c.yaml), c.want) << c.yaml;
}

// Gives each test two CAs in one pool and a host signed by the first, so a list can name our own
// CA, a partner's, or one that the pool lacks.
class TrustedLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    own_ = MakeCA(52, "own");
    partner_ = MakeCA(53, "partner");
    me_ = MakeHost(own_, {.name = "me", .networks = {"fd00:92::1/64"}});
  }
  std::string Text(const std::string& trusted) {
    // An empty argument leaves the key out altogether; pass "[]" for a list that is present but
    // empty.
    return HostConfig(own_.pem + partner_.pem, me_, "", "port: 0",
                      trusted.empty() ? "" : "  unsafe_networks_trusted_cas: " + trusted + "\n");
  }
  // A PKI loaded from text at start.
  Status Load(PKI& pki, const std::string& text, const Logger& log) {
    Result<Node> root = ParseYAML(text);
    // The PKI must hold its certificates and pool before the list is loaded. Its reading logs
    // nowhere, so a captured line can only come from the list.
    pki.Set(*ReadPKI(*root, Now(), Logger::Discard()));
    return pki.ReloadUnsafeTrustedCAs(*root, true, log);
  }
  // Hands over the new text with the start flag off. The certificates set by Load stay as they
  // are; only the trusted list is looked at.
  Status Reload(PKI& pki, const std::string& text, const Logger& log) {
    return pki.ReloadUnsafeTrustedCAs(*ParseYAML(text), false, log);
  }
  // Fills in by hand the fields of a verified peer that these tests use, so no handshake is
  // needed.
  PeerCert Peer(const TestCA& ca, std::vector<std::string> unsafe) {
    TestHost h = MakeHost(ca, {.name = "peer", .networks = {"fd00:92::9/64"}, .unsafe = unsafe});
    PeerCert pc;
    pc.cert = h.cert;
    pc.fingerprint = h.fingerprint;
    pc.issuer = ca.fingerprint;
    return pc;
  }
  TestCA own_, partner_;
  TestHost me_;
};

TEST_F(TrustedLoad, StartLogsTheSetAndWarnsOfUnknownCAs) {
  CapturedLog cap;
  PKI pki(nullptr);
  // Well formed as a fingerprint, but of no CA in the pool: it must pass the parser and still draw
  // the warning.
  const std::string stranger(64, 'c');
  ASSERT_TRUE(Load(pki, Text("['" + partner_.fingerprint + "', " + stranger + "]"), cap.logger()));
  std::vector<std::string> sorted = {partner_.fingerprint, stranger};
  // The partner's fingerprint comes from a generated CA and may fall on either side of the c's, so
  // the expected order has to be computed.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(cap.Lines(),
            (std::vector<std::string>{
                "INFO pki.unsafe_networks_trusted_cas enabled, unsafe_networks from other CAs will "
                "be ignored trustedCAs=" +
                    ListText(sorted),
                "WARN pki.unsafe_networks_trusted_cas entry is not a trusted CA fingerprint=" +
                    stranger}));
  // The warning does not remove the entry: an unknown CA counts as trusted all the same.
  EXPECT_TRUE(pki.UnsafeTrusted(stranger));
  // Our own CA gets no exemption either; it has to be listed like the others.
  EXPECT_FALSE(pki.UnsafeTrusted(own_.fingerprint));

  // Unset: no line, every certificate's unsafe networks count.
  CapturedLog quiet;
  PKI off(nullptr);
  ASSERT_TRUE(Load(off, Text(""), quiet.logger()));
  EXPECT_TRUE(quiet.Lines().empty());
  EXPECT_TRUE(off.HonoursUnsafeNetworks(Peer(partner_, {"192.168.5.0/24"}), quiet.logger()));
  // With the key unset no CA is in the trusted set, although the line above honours the same CA's
  // unsafe networks. The two questions have different answers, and a caller must ask the right
  // one.
  EXPECT_FALSE(off.UnsafeTrusted(partner_.fingerprint));

  // Empty: on, with no CA trusted, ours included.
  CapturedLog empty;
  PKI none(nullptr);
  ASSERT_TRUE(Load(none, Text("[]"), empty.logger()));
  EXPECT_EQ(empty.Lines(), std::vector<std::string>{
                               "INFO pki.unsafe_networks_trusted_cas enabled, unsafe_networks from "
                               "other CAs will be ignored trustedCAs=[]"});
  // Even a peer of our own CA loses its unsafe networks here, as the empty list is in force and
  // names nobody.
  EXPECT_FALSE(none.HonoursUnsafeNetworks(Peer(own_, {"192.168.5.0/24"}), empty.logger()));
  EXPECT_EQ(empty.With("Ignoring unsafe networks in peer certificate, its issuer is not in "
                       "pki.unsafe_networks_trusted_cas"),
            std::vector<std::string>{
                "INFO Ignoring unsafe networks in peer certificate, its issuer is not in "
                "pki.unsafe_networks_trusted_cas certName=peer issuer=" +
                own_.fingerprint + " unsafeNetworks=[192.168.5.0/24]"});
  // A certificate without unsafe networks has nothing to ignore.
  EXPECT_TRUE(none.HonoursUnsafeNetworks(Peer(own_, {}), empty.logger()));

  // A bad list stops the start.
  PKI bad(nullptr);
  // The entry is a valid text, so it gets past the type check and fails as a fingerprint.
  Status st = Load(bad, Text("[abc]"), Logger::Discard());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "Could not parse pki.unsafe_networks_trusted_cas: entry 1 in "
            "pki.unsafe_networks_trusted_cas is not a sha256 CA fingerprint: abc");
}

TEST_F(TrustedLoad, AReloadConfirmsOrIsRefusedOnce) {
  CapturedLog cap;
  PKI pki(nullptr);
  const std::string own_upper = [&] {
    std::string s = own_.fingerprint;
    // std::toupper is undefined for negative values, hence the cast to unsigned char.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }();
  ASSERT_TRUE(
      Load(pki, Text("[" + own_.fingerprint + ", " + partner_.fingerprint + "]"), cap.logger()));
  // Drops the line logged at the start, so the check for silence sees the reload alone.
  cap.Clear();
  // The same members in another order, case and spacing: silent.
  EXPECT_TRUE(
      Reload(pki, Text("[" + partner_.fingerprint + ", ' " + own_upper + " ']"), cap.logger()));
  EXPECT_TRUE(cap.Lines().empty());
  const std::string refused =
      "pki.unsafe_networks_trusted_cas can not be changed by a reload, restart the engine to "
      "apply the change";
  // A shorter list, the key removed, and an empty list: three ways to differ from what was loaded.
  // The bare literals are wrapped because a braced list in a for loop needs one element type.
  for (const std::string& other :
       {"[" + own_.fingerprint + "]", std::string(""), std::string("[]")}) {
    Status st = Reload(pki, Text(other), cap.logger());
    ASSERT_FALSE(st) << other;
    EXPECT_EQ(st.error().text(), refused);
    // The partner is missing from all three lists, so finding it still trusted shows that the
    // refused change was not applied.
    EXPECT_TRUE(pki.UnsafeTrusted(partner_.fingerprint));
    // Seen once: a reload that leaves the key as it is passes.
    EXPECT_TRUE(Reload(pki, Text(other), cap.logger())) << other;
  }
  // A list that can't be parsed gives the parser's message, not the one about a restart.
  Status st = Reload(pki, Text("[nope]"), cap.logger());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "Could not parse pki.unsafe_networks_trusted_cas: entry 1 in "
            "pki.unsafe_networks_trusted_cas is not a sha256 CA fingerprint: nope");
  // After every refusal above, the set from the start still decides.
  EXPECT_TRUE(pki.HonoursUnsafeNetworks(Peer(partner_, {"192.168.5.0/24"}), cap.logger()));
}

}  // namespace peers_test
}  // namespace korvel::dadaze::engine::testing
