/*
 * Renders whole configurations from a sample org and compares them with expected text, key lists
 * or single values. One test fixes the complete YAML of an endpoint, another walks through the six
 * renderable kinds, and the rest cover refusals, partner grants, deduplication and per-device
 * overrides. Each test takes a fresh org and changes only the fields it is about, so an expected
 * value that is not set nearby comes from the shared fixture and its profile. Key order counts as
 * part of the result.
 */
#include "render/dadaze/korvel.h"

#include <gtest/gtest.h>

#include "render/dadaze/test_fixture.h"
#include "render/dadaze/test_readback.h"

namespace korvel::render::dadaze {
namespace {

using namespace testing;  // the fixture's A, P, Profile, SampleOrg, SamplePartner

// Works only for kinds that RenderKind accepts, because value() needs a result; a test of a
// refused kind has to build its Device by hand.
Device Dev(std::string kind) {
  Device d;
  d.ID = "dev_" + kind;
  d.Kind = RenderKind(kind).value();
  d.Zone = "office";
  return d;
}

// Keeps the order of the map, so comparing the result checks the order of keys as well as their
// presence.
std::vector<std::string> Keys(const M& m) {
  std::vector<std::string> k;
  for (const KV& kv : m.e) k.push_back(kv.K);
  return k;
}

// A PEM text as the lines of a literal block at indent.
std::string Block(const std::string& pem, int indent) {
  std::string out, pad(indent, ' ');
  size_t pos = 0;
  // Expects the text to end in a newline. After the last line pos is just past that newline,
  // equals the size and ends the loop.
  while (pos < pem.size()) {
    size_t nl = pem.find('\n', pos);
    out += pad + pem.substr(pos, nl - pos) + "\n";
    pos = nl + 1;
  }
  return out;
}

// The whole text of one endpoint, byte for byte.
TEST(BuildKorvel, EndpointText) {
  Org o = SampleOrg();
  o.Blocklist = {"dead"};
  // NAT routes come from the org and egress routes from the device, yet both land in the one
  // unsafe_routes list, NAT first. Having either also brings in the timers section at the end.
  o.NATRoutes = {{P("100.116.0.0/24"), {A("fd00:1::1"), A("fd00:1::2")}}};
  // Each rule is written once per own CA, so two rules and two CAs make the four inbound entries
  // expected below, grouped by rule.
  o.Rules = {{.ID = "r1", .Port = 22, .Proto = "tcp", .FromCA = "own", .FromGroups = {"admins"}},
             {.ID = "r2", .Port = "any", .Proto = "icmp", .FromCA = "own", .Source = "zone:ping"}};
  Device d = Dev("endpoint");
  d.EgressRoutes = {{P("8.8.8.0/24"), {A("fd00:1::1")}}};
  Result<M> m = BuildKorvel(Profile(), o, d, {});
  ASSERT_TRUE(m) << m.error().text();
  Result<std::string> text = YAML(*m);
  ASSERT_TRUE(text);
  const std::string& a = o.CAs[0].SHA;
  const std::string& b = o.CAs[1].SHA;
  // Spelled out by hand so that any change in key order, quoting or defaults shows up. Values such
  // as '[::]' are quoted because a plain YAML scalar starting with a bracket would read as a list.
  const std::string want =
      "pki:\n"
      "  ca: |\n" +
      Block(o.CAs[0].PEM, 4) + Block(o.CAs[1].PEM, 4) +
      "  cert: /var/lib/korvel/dadaze/host.crt\n"
      "  key: /var/lib/korvel/dadaze/host.key\n"
      "  blocklist:\n"
      "    - dead\n"
      "  disconnect_invalid: true\n"
      "  unsafe_networks_trusted_cas:\n"
      "    - " +
      a +
      "\n"
      "    - " +
      b +
      "\n"
      "static_host_map:\n"
      "  fd00:1::3:\n"
      "    - 198.51.100.1:4242\n"
      "  fd00:1::4:\n"
      "    - 198.51.100.2:4242\n"
      "    - '[2001:db8::2]:4242'\n"
      "lighthouse:\n"
      "  am_lighthouse: false\n"
      "  interval: 60\n"
      "  hosts:\n"
      "    - fd00:1::3\n"
      "    - fd00:1::4\n"
      "  korvel_alt_addrs:\n"
      "    fd00:1::3: 100.124.4.3\n"
      "listen:\n"
      "  host: '[::]'\n"
      "  port: 0\n"
      "punchy:\n"
      "  punch: true\n"
      "  respond: true\n"
      "relay:\n"
      "  am_relay: false\n"
      "  use_relays: true\n"
      "  relays:\n"
      "    - fd00:1::5\n"
      "tun:\n"
      "  disabled: false\n"
      "  dev: korvel1\n"
      "  mtu: 1300\n"
      "  unsafe_routes:\n"
      "    - route: 100.116.0.0/24\n"
      "      via:\n"
      "        - gateway: fd00:1::1\n"
      "          weight: 100\n"
      "        - gateway: fd00:1::2\n"
      "          weight: 100\n"
      "      metric: 5000\n"
      "    - route: 8.8.8.0/24\n"
      "      via:\n"
      "        - gateway: fd00:1::1\n"
      "          weight: 100\n"
      "      metric: 5000\n"
      "firewall:\n"
      "  peer_requires_ca: true\n"
      "  outbound:\n"
      "    - port: any\n"
      "      proto: any\n"
      "      host: any\n"
      "  inbound:\n"
      "    - port: 22\n"
      "      proto: tcp\n"
      "      groups:\n"
      "        - admins\n"
      "      ca_sha: " +
      a +
      "\n"
      "    - port: 22\n"
      "      proto: tcp\n"
      "      groups:\n"
      "        - admins\n"
      "      ca_sha: " +
      b +
      "\n"
      "    - port: any\n"
      "      proto: icmp\n"
      "      ca_sha: " +
      a +
      "\n"
      "    - port: any\n"
      "      proto: icmp\n"
      "      ca_sha: " +
      b +
      "\n"
      "timers:\n"
      "  connection_alive_interval: 3\n"
      "  pending_deletion_interval: 6\n";
  EXPECT_EQ(*text, want);
  // A second build from the same input must give the same bytes.
  EXPECT_EQ(*YAML(*BuildKorvel(Profile(), o, d, {})), *text);
}

// Every kind, with partners granted where the kind takes them: the key
// orders, the parts that differ by kind, and a clean read-back.
TEST(BuildKorvel, Kinds) {
  Org o = SampleOrg();
  // The org's partner is number 1 and the device's grant is number 2, so the PEM found in the
  // bundle tells which list the kind drew from.
  o.Partners = {SamplePartner(1)};
  o.NATRoutes = {{P("100.116.0.0/24"), {A("fd00:1::1")}}};
  const std::vector<std::string> base{"pki",    "static_host_map", "lighthouse", "listen",
                                      "punchy", "relay",           "tun",        "firewall"};
  struct Case {
    std::string kind;
    std::vector<std::string> extra;  // keys after firewall
    int64_t port;
    bool am_lighthouse, use_relays;
    std::vector<std::string> tun;
    size_t hosts;
  };
  // Endpoint and mobile have timers because the NAT route above reaches them; the gateway has peer
  // networks but no routes, hence no timers.
  const Case cases[] = {
      {"endpoint",
       {"timers"},
       0,
       false,
       true,
       {"disabled", "dev", "mtu", "peer_networks", "unsafe_routes"},
       2},
      {"mobile", {"timers"}, 0, false, true, {"peer_networks", "unsafe_routes"}, 2},
      {"gateway", {}, 4242, false, true, {"disabled", "dev", "mtu", "peer_networks"}, 2},
      {"relay", {}, 4242, false, false, {"disabled"}, 2},
      {"lighthouse", {}, 4242, true, false, {"disabled"}, 0},
      {"fedlighthouse", {}, 4242, true, false, {"disabled"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    Device d = Dev(c.kind);
    // Every kind gets the same capability, grant and partner lighthouse, so any difference in the
    // output comes from the kind alone.
    d.Caps = {"fork.peer_networks"};
    d.Grants = {SamplePartner(2)};
    d.PartnerLighthouses = {{A("fd00:2::3"), std::nullopt, {"203.0.113.9:4242"}, false}};
    int admitted = 0;
    Options opts{[&](const Partner&) {
      ++admitted;
      return Status{};
    }};
    Result<M> m = BuildKorvel(Profile(), o, d, opts);
    ASSERT_TRUE(m) << m.error().text();
    std::vector<std::string> keys = base;
    keys.insert(keys.end(), c.extra.begin(), c.extra.end());
    // Compares the complete ordered key list, so an unexpected optional section fails here too.
    EXPECT_EQ(Keys(*m), keys);
    EXPECT_EQ(Get(Sub(*m, "listen"), "port"), Value(c.port));
    EXPECT_EQ(Get(Sub(*m, "lighthouse"), "am_lighthouse"), Value(c.am_lighthouse));
    EXPECT_EQ(Get(Sub(*m, "relay"), "use_relays"), Value(c.use_relays));
    EXPECT_EQ(Get(Sub(*m, "relay"), "am_relay"), Value(c.kind == "relay"));
    EXPECT_EQ(Keys(Sub(*m, "tun")), c.tun);
    const bool lh = c.am_lighthouse;
    const bool client = c.use_relays;
    // Two lighthouses of the org plus the one partner lighthouse make 3. The relay counts three as
    // well, since the capability alone adds the partner's.
    EXPECT_EQ(Get(Sub(*m, "lighthouse"), "hosts").as<List>()->size(), lh ? 0 : 3u);
    EXPECT_EQ(Sub(*m, "static_host_map").size(), lh ? 0 : 3u);
    EXPECT_EQ(Has(Sub(*m, "lighthouse"), "korvel_alt_addrs"), !lh);
    EXPECT_EQ(Has(Sub(*m, "relay"), "relays"), client);
    EXPECT_EQ(Has(Sub(*m, "firewall"), "default_local_cidr_any"), c.kind == "gateway");
    EXPECT_EQ(Has(Sub(*m, "punchy"), "delay"), c.kind == "mobile");
    // The admission hook runs for each partner the kind trusts.
    EXPECT_EQ(admitted, client || c.kind == "fedlighthouse" ? 1 : 0);
    const std::string ca = *Get(Sub(*m, "pki"), "ca").as<std::string>();
    // Clients trust the granted partner and the federated lighthouse the org's partner. A relay or
    // plain lighthouse trusts neither, although both lists are filled.
    EXPECT_EQ(ca.find(SamplePartner(2).PEM) != std::string::npos, client);
    EXPECT_EQ(ca.find(SamplePartner(1).PEM) != std::string::npos, c.kind == "fedlighthouse");
    Result<std::string> text = YAML(*m);
    ASSERT_TRUE(text);
    // An empty difference means that the YAML text, read back, carries the same content as the map
    // it was written from.
    EXPECT_EQ(testing::ReadBackDiff(*text, *m), "");
  }
}

TEST(BuildKorvel, Refusals) {
  Org o = SampleOrg();
  // These kinds parse but do not render, so the device is made with ParseDeviceKind instead of the
  // Dev helper.
  for (const char* kind : {"splash", "edgehost"}) {
    Device d;
    d.Kind = ParseDeviceKind(kind).value();
    Result<M> r = BuildKorvel(Profile(), o, d, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "render: unknown device kind \"" + std::string(kind) + "\"");
  }
  // A kind's text is exact and case-sensitive; one without an overlay of
  // its own is no render kind either.
  for (const char* kind : {"Endpoint", "nat", "", "splash", "edgehost"}) {
    Result<DeviceKind> k = RenderKind(kind);
    ASSERT_FALSE(k) << kind;
    EXPECT_EQ(k.error().text(), "render: unknown device kind \"" + std::string(kind) + "\"");
  }
  EXPECT_EQ(RenderKind("fedlighthouse"), DeviceKind::kFedLighthouse);
  Org none = o;
  none.CAs.clear();
  // A lighthouse has no partners, so the missing CA is the only possible reason for a refusal.
  Result<M> r = BuildKorvel(Profile(), none, Dev("lighthouse"), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "render: the org has no anchored CA");

  o.Partners = {SamplePartner(1), SamplePartner(2)};
  // A federated lighthouse takes the org's partners without any capability, which makes it the
  // shortest way to reach the admission checks.
  r = BuildKorvel(Profile(), o, Dev("fedlighthouse"), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "render: partner CAs present but no admission hook wired (fail closed)");

  std::vector<std::string> asked;
  // Admits partner 1 and refuses partner 2. The recorded hashes show that partners are asked in
  // list order, and the error must carry both the CA and the hook's own reason.
  Options refuse{[&](const Partner& p) -> Status {
    asked.push_back(p.CASHA);
    if (p.CASHA == SamplePartner(2).CASHA) return Fail("grant revoked");
    return {};
  }};
  r = BuildKorvel(Profile(), o, Dev("fedlighthouse"), refuse);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "render: partner CA " + SamplePartner(2).CASHA +
                                  " refused by admission: grant revoked");
  EXPECT_EQ(asked, (std::vector<std::string>{SamplePartner(1).CASHA, SamplePartner(2).CASHA}));
}

// Without fork.peer_networks grants change nothing and the hook is not asked.
TEST(BuildKorvel, GrantsNeedPeerNetworks) {
  Org o = SampleOrg();
  // The rule names partner 1's CA, so it can yield an entry only once that partner is trusted.
  o.Rules = {{.ID = "p", .Port = 443, .FromCA = SamplePartner(1).CASHA}};
  Device plain = Dev("endpoint");
  Device granted = plain;
  granted.Grants = {SamplePartner(1)};
  granted.PartnerLighthouses = {{A("fd00:2::3"), std::nullopt, {"203.0.113.9:4242"}, false}};
  bool called = false;
  Options opts{[&](const Partner&) {
    called = true;
    return Status{};
  }};
  Result<M> a = BuildKorvel(Profile(), o, plain, opts);
  // Built without a hook on purpose: if the grants counted without the capability, this would be
  // refused for lack of one.
  Result<M> b = BuildKorvel(Profile(), o, granted, {});
  ASSERT_TRUE(a && b);
  // Neither the grant nor the partner lighthouse may leave a trace anywhere in the configuration.
  EXPECT_EQ(*a, *b);
  EXPECT_FALSE(called);
  EXPECT_FALSE(Has(Sub(*b, "tun"), "peer_networks"));

  // The same device with just the capability added: now the hook is asked, the network appears and
  // the rule takes effect.
  granted.Caps = {"fork.peer_networks"};
  Result<M> c = BuildKorvel(Profile(), o, granted, opts);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_TRUE(called);
  EXPECT_EQ(Get(Sub(*c, "tun"), "peer_networks"), Value(List{"10.51.0.0/16"}));
  // One entry and not one per own CA, because the rule is tied to the partner's CA. The protocol
  // left unset comes out as "any".
  EXPECT_EQ(Get(Sub(*c, "firewall"), "inbound"),
            Value(List{M{{"port", 443}, {"proto", "any"}, {"ca_sha", SamplePartner(1).CASHA}}}));
}

TEST(BuildKorvel, BundleAndPeerNetworks) {
  Org o = SampleOrg();
  o.CAs[0].PEM += "\n";  // two trailing line breaks
  Partner p1 = SamplePartner(1), p2 = SamplePartner(2);
  // Two kinds of overlap: same_ca repeats p1's CA with another network, and same_net repeats p2's
  // network with another CA.
  Partner same_ca = p1;
  same_ca.Network = P("10.60.0.0/16");
  Partner same_net = SamplePartner(3);
  same_net.Network = p2.Network;
  Device d = Dev("endpoint");
  d.Caps = {"fork.peer_networks"};
  d.Grants = {p1, same_ca, p2, same_net};
  o.Rules = {};
  Options opts{[](const Partner&) { return Status{}; }};
  Result<M> m = BuildKorvel(Profile(), o, d, opts);
  ASSERT_TRUE(m) << m.error().text();
  const std::string ca = *Get(Sub(*m, "pki"), "ca").as<std::string>();
  // Four grants give three partner certificates, in order of first appearance. The substr takes
  // off the extra newline added above, as the bundle keeps only one.
  EXPECT_EQ(ca, o.CAs[0].PEM.substr(0, o.CAs[0].PEM.size() - 1) + o.CAs[1].PEM + p1.PEM + p2.PEM +
                    same_net.PEM);
  EXPECT_EQ(Get(Sub(*m, "tun"), "peer_networks"),
            Value(List{"10.51.0.0/16", "10.60.0.0/16", "10.52.0.0/16"}));
}

TEST(BuildKorvel, PortsPathsAndExtras) {
  const Org o = SampleOrg();
  // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
  // On failure an empty map lets the remaining checks run.
  auto build = [&](const Device& d) {
    Result<M> m = BuildKorvel(Profile(), o, d, {});
    EXPECT_TRUE(m) << m.error().text();
    return m ? *m : M{};
  };
  Device mobile = Dev("mobile");
  // Set only to show that a mobile ignores it and still listens on port 0.
  mobile.ListenPort = 5000;
  M m = build(mobile);
  EXPECT_EQ(Get(Sub(m, "listen"), "port"), Value(0));
  // With no grants and no routes the tun section is present but empty.
  EXPECT_EQ(Sub(m, "tun"), M{});
  EXPECT_FALSE(Has(m, "timers"));
  EXPECT_EQ(Get(Sub(m, "pki"), "cert"), Value("host.crt"));
  EXPECT_EQ(Get(Sub(m, "punchy"), "delay"), Value("1s"));

  Device ep = Dev("endpoint");
  // A platform the profile does not know, so the paths of the default platform are expected.
  ep.Platform = "plan9";
  ep.ListenPort = 4711;
  ep.LighthouseInterval = 15;
  m = build(ep);
  EXPECT_EQ(Get(Sub(m, "listen"), "port"), Value(4711));
  EXPECT_EQ(Get(Sub(m, "lighthouse"), "interval"), Value(15));
  EXPECT_EQ(Get(Sub(m, "pki"), "key"), Value("/var/lib/korvel/dadaze/host.key"));

  Device win = Dev("endpoint");
  win.Platform = "windows";
  win.ReportedPKI = PKIPaths{"", "D:\\k\\host.crt", "D:\\k\\host.key"};
  win.TunDev = "Korvel Tunnel";
  m = build(win);
  EXPECT_EQ(Get(Sub(m, "pki"), "cert"), Value(Quoted{"D:\\k\\host.crt"}));
  EXPECT_EQ(Get(Sub(m, "tun"), "dev"), Value(Quoted{"Korvel Tunnel"}));
  // In the C++ literal four backslashes stand for two in the YAML, which in a double-quoted scalar
  // mean the single one in the path.
  EXPECT_NE(YAML(m)->find("  cert: \"D:\\\\k\\\\host.crt\"\n"), std::string::npos);
  // Windows alone does not bring the service section; adding the capability two lines on does.
  EXPECT_FALSE(Has(m, "service"));
  win.Caps = {"fork.peer_networks"};
  EXPECT_EQ(Get(build(win), "service"), Value(M{{"reload_on_paramchange", true}}));

  Device gw = Dev("gateway");
  // Explicit paths replace the gateway's profile defaults and, unlike reported ones, stay plain
  // strings.
  gw.PKI = PKIPaths{"", "/opt/c", "/opt/k"};
  gw.AdvertiseAddrs = {"198.51.100.7:4242"};
  m = build(gw);
  EXPECT_EQ(Get(Sub(m, "pki"), "cert"), Value("/opt/c"));
  EXPECT_EQ(Get(Sub(m, "lighthouse"), "advertise_addrs"), Value(List{"198.51.100.7:4242"}));

  Device inst = Dev("relay");
  inst.Instance = true;
  m = build(inst);
  EXPECT_EQ(Get(m, "stats"), Value(M{{"message_metrics", true}}));
  EXPECT_FALSE(Has(m, "korvel_diag"));
  // The extra 250 microseconds must not show in the text, which is written in whole seconds.
  inst.DiagUntil = FromUnixSeconds(1'796'850'000) + std::chrono::microseconds(250);
  EXPECT_EQ(Get(build(inst), "korvel_diag"), Value(M{{"until", "2026-12-09T21:00:00Z"}}));
  Device notInst = Dev("relay");
  // A diagnosis time on a device that is not an instance must not switch on its statistics.
  notInst.DiagUntil = inst.DiagUntil;
  EXPECT_FALSE(Has(build(notInst), "stats"));

  Org sameAlt = o;
  // The only differing alternate in the sample is made equal to the overlay address, so the key
  // must vanish rather than hold an empty map.
  sameAlt.Lighthouses[0].Alt = sameAlt.Lighthouses[0].VPNAddr;
  Result<M> r = BuildKorvel(Profile(), sameAlt, Dev("endpoint"), {});
  ASSERT_TRUE(r);
  EXPECT_FALSE(Has(Sub(*r, "lighthouse"), "korvel_alt_addrs"));
}

}  // namespace
}  // namespace korvel::render::dadaze
