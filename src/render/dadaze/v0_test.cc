/*
 * Checks the compatibility builder against the embedded profile, from address arithmetic through
 * refusals to the endpoint and infrastructure shapes and the egress helpers. Most build tests
 * start from Req, change the fields under test and compare sections of the map that Build returns.
 * Key order is checked apart from the values, and rendered text is also read back with yaml-cpp,
 * so the emitter isn't judged only by itself.
 */
#include "render/dadaze/v0.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "render/dadaze/test_readback.h"

namespace korvel::render::dadaze {
namespace v0_test {

const V0Profile& Profile() {
  static const V0Profile p = *profile::V0Compat();
  return p;
}

// Names in stored order, so a comparison catches a moved key as well as a missing one.
std::vector<std::string> Keys(const M& m) {
  std::vector<std::string> k;
  for (const KV& kv : m.e) k.push_back(kv.K);
  return k;
}

V0Request Req(std::string role) {
  V0Request r;
  r.CIDR = "100.124.4.9/22";  // host bits are allowed
  r.Role = std::move(role);
  r.Platform = "linux";
  return r;
}

// A failed build is recorded and yields an empty map, so the test goes on to failing comparisons
// without touching a missing value. ASSERT can't be used here because the function returns a
// value.
M Build(const V0Policy& pol, const V0Request& r) {
  Result<M> m = BuildV0(Profile(), pol, r);
  EXPECT_TRUE(m) << m.error().text();
  return m ? *m : M{};
}

// Group names are spelled out, not taken from the profile, so a changed name in the profile shows
// up as a failure.
const M kTechs{{"port", "any"}, {"proto", "any"}, {"group", "zindu-techs"}};
const M kICMPClient{{"port", "any"}, {"proto", "icmp"}, {"group", "client"}};

TEST(AddrAdd, Boundaries) {
  struct Case {
    const char* addr;
    uint64_t n;
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {
      {"100.124.4.0", 320, "100.124.5.64"},
      {"10.0.0.255", 1, "10.0.1.0"},
      {"255.255.255.254", 1, "255.255.255.255"},
      {"255.255.255.255", 1, nullptr},
      {"255.255.255.0", 256, nullptr},
      {"0.0.0.0", 0xffffffffull, "255.255.255.255"},
      {"0.0.0.0", 0x100000000ull, nullptr},
      {"fd00::ffff", 1, "fd00::1:0"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe", 1, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 1, nullptr},
  };
  for (const Case& c : cases) {
    Result<IPAddr> r = AddrAdd(*IPAddr::Parse(c.addr), c.n);
    if (!c.want) {
      EXPECT_FALSE(r) << c.addr;
      continue;
    }
    ASSERT_TRUE(r) << c.addr << ": " << r.error().text();
    EXPECT_EQ(r->String(), c.want);
  }
  // An org network at the very end of the space fails the build.
  V0Request end = Req("overlayonly");
  end.CIDR = "255.255.255.254/31";
  Result<M> m = BuildV0(Profile(), {}, end);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(),
            "build_config: 255.255.255.254 + 3 is past the end of the address space");
}

TEST(BuildV0, Refusals) {
  EXPECT_EQ(PyTuple({}), "()");
  // Pins the order of the names too: the postures, the legacy roles, then "external".
  const std::string lists =
      " -- refusing to render a gateway config. Endpoint postures: ('overlayonly', 'tech', "
      "'overlaypluslan', 'user-device', 'workstation', 'server', 'external'); infra roles: "
      "('lighthouse', 'relay', 'gateway')";
  // An empty role is refused like an unknown one; it has no default.
  for (const char* role : {"printer", ""}) {
    Result<M> m = BuildV0(Profile(), {}, Req(role));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text(), "build_config: unknown role '" + std::string(role) + "'" + lists);
  }
  V0Request bad = Req("overlayonly");
  // An address without a prefix length is an error, not a /32, and the parser's own message is
  // passed on.
  bad.CIDR = "100.124.4.0";
  Result<M> m = BuildV0(Profile(), {}, bad);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "build_config: cidr: netip.ParsePrefix(\"100.124.4.0\"): no '/'");
  V0Request gw = Req("gateway");
  // The slice is needed to reach the address check: without it the gateway never looks at its NAT
  // rules.
  gw.NATSlice = "100.116.0.0/24";
  gw.NATZoneRules = {{"not-an-ip", "office", {}}};
  m = BuildV0(Profile(), {}, gw);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "build_config: nat_ip is not an address");
}

TEST(BuildV0, EndpointText) {
  V0Policy pol;
  // Only the first lighthouse has an endpoint, so the second must show the placeholder.
  pol.lighthouse_endpoints = {{"100.124.4.3", "lh1.example.net:4242"}};
  // "hq" names no gateways and falls back to .1 and .2; the site with an empty slice must leave no
  // route.
  pol.nat_sites = {{"hq", "100.116.0.0/24", {}}, {"empty", "", {}}};
  // With an empty scope the entry applies even though the request has no DeviceIP.
  pol.egress = {{"bank", {"8.8.8.0/24"}, "active", {"hq"}, {"100.124.4.1"}, {}}};
  V0Request r = Req("workstation");
  r.Zone = "resource";
  r.Profiles = {"web"};
  // The integer 443 and the double 443.0 are one port, so the text below has a single rule for it.
  r.ProfileCatalog = {{"web", {{443, 443.0}}}};
  // 3389.0 must come out as the plain integer 3389, and the empty protocol as any.
  r.ExternalInbound = {{3389.0, ""}};
  r.Blocklist = {"dead"};
  M m = Build(pol, r);
  // The full text fixes key order, indentation and scalar style together. Inbound runs ping,
  // profile port, techs, external; the NAT route comes before the egress route.
  const std::string want =
      "pki:\n"
      "  ca: /var/lib/zindu-dadaze/dadaze/ca.crt\n"
      "  cert: /var/lib/zindu-dadaze/dadaze/host.crt\n"
      "  key: /var/lib/zindu-dadaze/dadaze/host.key\n"
      "  blocklist:\n"
      "    - dead\n"
      "  disconnect_invalid: true\n"
      "static_host_map:\n"
      "  100.124.4.3:\n"
      "    - lh1.example.net:4242\n"
      "  100.124.4.4:\n"
      "    - REPLACE:4242\n"
      "lighthouse:\n"
      "  am_lighthouse: false\n"
      "  hosts:\n"
      "    - 100.124.4.3\n"
      "    - 100.124.4.4\n"
      "listen:\n"
      "  host: 0.0.0.0\n"
      "  port: 0\n"
      "punchy:\n"
      "  punch: true\n"
      "  respond: true\n"
      "relay:\n"
      "  use_relays: true\n"
      "  relays:\n"
      "    - 100.124.4.3\n"
      "    - 100.124.4.4\n"
      "tun:\n"
      "  disabled: false\n"
      "  dev: dadaze1\n"
      "  unsafe_routes:\n"
      "    - route: 100.116.0.0/24\n"
      "      metric: 5000\n"
      "      via:\n"
      "        - gateway: 100.124.4.1\n"
      "          weight: 100\n"
      "        - gateway: 100.124.4.2\n"
      "          weight: 100\n"
      "    - route: 8.8.8.0/24\n"
      "      metric: 5000\n"
      "      via:\n"
      "        - gateway: 100.124.4.1\n"
      "          weight: 100\n"
      "cipher: aes\n"
      "firewall:\n"
      "  outbound:\n"
      "    - port: any\n"
      "      proto: any\n"
      "      host: any\n"
      "  inbound:\n"
      "    - port: any\n"
      "      proto: icmp\n"
      "      group: client\n"
      "    - port: 443\n"
      "      proto: any\n"
      "      group: client\n"
      "    - port: any\n"
      "      proto: any\n"
      "      group: zindu-techs\n"
      "    - port: 3389\n"
      "      proto: any\n"
      "      group: external\n"
      "      cidr: 100.124.5.64/26\n";
  EXPECT_EQ(*YAML(m), want);
  EXPECT_EQ(testing::ReadBackDiff(want, m), "");
}

TEST(BuildV0, EndpointVariants) {
  // The two relay lists hold different addresses, so a result shows which one was used.
  V0Policy pol;
  pol.relays = {"100.124.4.5"};
  pol.relays_resource = {"100.124.4.6"};
  pol.nat_sites = {{"hq", "100.116.0.0/24", {"100.124.4.7"}}};
  pol.egress = {{"bank", {"8.8.8.0/24"}, "active", {}, {"100.124.4.1"}, {}}};
  auto inbound = [](const M& m) { return Get(Sub(m, "firewall"), "inbound"); };
  auto routes = [](const M& m) { return Get(Sub(m, "tun"), "unsafe_routes"); };

  V0Request infra = Req("workstation");
  // The zone overrides the posture: a workstation in infra gets the same single rule as a tech.
  infra.Zone = "infra";
  EXPECT_EQ(inbound(Build(pol, infra)), Value(List{kTechs}));

  V0Request tech = Req("tech");
  // In this zone another posture would get the resource relays and the egress route, so the
  // results below come from the tech posture alone.
  tech.Zone = "user-resource";
  M t = Build(pol, tech);
  EXPECT_EQ(inbound(t), Value(List{kTechs}));
  EXPECT_EQ(routes(t).as<List>()->size(), 1u);  // its NAT route, no egress
  EXPECT_EQ(Get(Sub(t, "relay"), "relays"), Value(List{"100.124.4.5"}));

  V0Request res = Req("server");
  res.Zone = "user-resource";
  M s = Build(pol, res);
  EXPECT_EQ(Get(Sub(s, "relay"), "relays"), Value(List{"100.124.4.6"}));
  // One route for the NAT site and one for the egress entry.
  EXPECT_EQ(routes(s).as<List>()->size(), 2u);
  V0Request overlay = res;
  overlay.Role = "overlayonly";
  EXPECT_EQ(Build(pol, overlay), s);  // a legacy role renders as overlayonly

  V0Request user = Req("overlayonly");
  // Set while both policy lists are filled, to show that the request's relays beat them.
  user.Relays = {"100.124.4.8"};
  M u = Build(pol, user);
  EXPECT_EQ(inbound(u), Value(List{kICMPClient, kTechs}));  // not a resource zone
  EXPECT_EQ(Get(Sub(u, "relay"), "relays"), Value(List{"100.124.4.8"}));

  V0Request ext = Req("external");
  M e = Build(pol, ext);
  EXPECT_EQ(Keys(e), (std::vector<std::string>{"pki", "static_host_map", "lighthouse", "listen",
                                               "punchy", "relay", "tun", "cipher", "firewall"}));
  EXPECT_EQ(Sub(e, "firewall"),
            (M{{"outbound", List{M{{"port", 3389}, {"proto", "any"}, {"host", "any"}}}},
               {"inbound", List{}}}));
  // The policy has a NAT site and an egress entry, yet an external device must have no
  // unsafe_routes key, not even an empty one.
  EXPECT_EQ(Sub(e, "tun"), (M{{"disabled", false}, {"dev", "dadaze1"}}));
  EXPECT_EQ(Get(Sub(e, "relay"), "relays"), Value(List{"100.124.4.5"}));
  for (const M* m : {&t, &s, &u, &e}) EXPECT_EQ(testing::ReadBackDiff(*YAML(*m), *m), "");

  // Platforms: the windows default for an empty or unknown system.
  V0Request win = Req("overlayonly");
  // Clears the "linux" that Req fills in.
  win.Platform = "";
  EXPECT_EQ(Get(Sub(Build(pol, win), "pki"), "key"),
            Value("C:\\ProgramData\\ZinduDadaze\\dadaze\\host.key"));
}

TEST(BuildV0, Infrastructure) {
  V0Policy pol;
  pol.relays_resource = {"100.124.4.6"};
  // Relay and tun come last because the role builders append them, while replaced sections such as
  // listen keep their place.
  const std::vector<std::string> infraKeys{"pki",      "static_host_map", "lighthouse",
                                           "listen",   "punchy",          "cipher",
                                           "firewall", "relay",           "tun"};
  V0Request lh = Req("lighthouse");
  lh.AdvertiseAddrs = {"198.51.100.1:4242"};
  lh.ListenPort = 4243;
  M l = Build(pol, lh);
  EXPECT_EQ(Keys(l), infraKeys);
  // The hosts list of the infra base must be gone, since a lighthouse's section is replaced whole.
  EXPECT_EQ(Sub(l, "lighthouse"), (M{{"am_lighthouse", true},
                                     {"serve_dns", false},
                                     {"advertise_addrs", List{"198.51.100.1:4242"}}}));
  // The advertised address must not turn up here as a key.
  EXPECT_EQ(Keys(Sub(l, "static_host_map")),
            (std::vector<std::string>{"100.124.4.3", "100.124.4.4"}));
  // Neither the request nor the policy has set am_relay yet, so this is the built-in default.
  EXPECT_EQ(Sub(l, "relay"), (M{{"am_relay", true}, {"use_relays", false}}));
  EXPECT_EQ(Sub(l, "listen"), (M{{"host", "[::]"}, {"port", 4243}}));
  EXPECT_EQ(Sub(l, "pki"), (M{{"ca", "/etc/dadaze/ca.crt"},
                              {"cert", "/etc/dadaze/host.crt"},
                              {"key", "/etc/dadaze/host.key"}}));
  pol.am_relay = false;
  EXPECT_EQ(Get(Sub(Build(pol, lh), "relay"), "am_relay"), Value(false));
  // The policy still says false, so true can only come from the request.
  lh.AmRelay = true;
  EXPECT_EQ(Get(Sub(Build(pol, lh), "relay"), "am_relay"), Value(true));

  M r = Build(pol, Req("relay"));
  EXPECT_EQ(Keys(r), infraKeys);
  EXPECT_EQ(Sub(r, "lighthouse"),
            (M{{"am_lighthouse", false}, {"hosts", List{"100.124.4.3", "100.124.4.4"}}}));
  EXPECT_EQ(Sub(r, "listen"), (M{{"host", "[::]"}, {"port", 4242}}));
  EXPECT_EQ(Sub(r, "tun"), (M{{"disabled", true}}));
  V0Request ar = Req("relay");
  // For a relay the addresses go after hosts, which must survive.
  ar.AdvertiseAddrs = {"203.0.113.5:4242", "203.0.113.6:4242"};
  EXPECT_EQ(Sub(Build(pol, ar), "lighthouse"),
            (M{{"am_lighthouse", false},
               {"hosts", List{"100.124.4.3", "100.124.4.4"}},
               {"advertise_addrs", List{"203.0.113.5:4242", "203.0.113.6:4242"}}}));

  // With no NAT slice the ping rule stays as the only inbound rule.
  M g = Build(pol, Req("gateway"));
  EXPECT_EQ(Keys(g), infraKeys);
  EXPECT_EQ(Sub(g, "firewall"),
            (M{{"outbound", List{M{{"port", "any"}, {"proto", "any"}, {"host", "any"}}}},
               {"inbound", List{M{{"port", "any"}, {"proto", "icmp"}, {"host", "any"}}}},
               {"default_local_cidr_any", false}}));
  // The zone is the default one here, yet a gateway still takes the resource relays.
  EXPECT_EQ(Sub(g, "relay"), (M{{"use_relays", true}, {"relays", List{"100.124.4.6"}}}));
  EXPECT_EQ(Sub(g, "listen"), (M{{"host", "0.0.0.0"}, {"port", 0}}));
  for (const M* m : {&l, &r, &g}) EXPECT_EQ(testing::ReadBackDiff(*YAML(*m), *m), "");
}

TEST(BuildV0, GatewayNATRules) {
  V0Policy pol;
  pol.nat_sites = {{"hq", "100.116.0.0/24", {}}};
  // An "arming" entry already opens the gateway, although endpoints don't get its route yet.
  pol.egress = {{"bank", {"8.8.8.0/24"}, "arming", {"hq"}, {}, {}}};
  V0Request gw = Req("gateway");
  gw.NATSlice = "100.116.0.0/24";
  gw.ProfileCatalog = {{"web", {{443}}}, {"ssh", {{22}}}};
  gw.NATZoneRules = {{"10.0.0.10", "office", {"web"}},
                     {"10.0.0.9", "office", {"ssh", "web"}},
                     {"10.0.0.8", "infra", {"web"}}};
  M g = Build(pol, gw);
  auto rule = [](Value port, const char* group, const char* local) {
    return Value(M{{"port", port}, {"proto", "any"}, {"group", group}, {"local_cidr", local}});
  };
  // The ping rule is absent because the NAT rules replace it. The techs rule covers the whole
  // slice and comes after the host rules, with the egress destination last.
  EXPECT_EQ(
      Get(Sub(g, "firewall"), "inbound"),
      Value(List{rule(22, "client", "10.0.0.9/32"), rule(443, "client", "10.0.0.9/32"),
                 rule(443, "client", "10.0.0.10/32"), rule("any", "zindu-techs", "100.116.0.0/24"),
                 rule("any", "client", "8.8.8.0/24")}));
  Result<std::string> text = YAML(g);
  ASSERT_TRUE(text);
  EXPECT_EQ(testing::ReadBackDiff(*text, g), "");
}

TEST(Egress, ParseNetworkStrict) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: an error
  };
  // A zone is accepted only on a bare IPv6 address and must not be empty. "%25" is taken as a zone
  // named 25, not as an escaped percent sign. A mapped address stays IPv6 and gets /128. Host bits
  // are an error here, unlike in the org's CIDR.
  const Case cases[] = {
      {"10.20.0.7", "10.20.0.7/32"},
      {"fe80::1%eth0", "fe80::1/128"},
      {"fe80::1%25", "fe80::1/128"},
      {"::ffff:10.0.0.1%x", "::ffff:10.0.0.1/128"},
      {"fe80::1%", nullptr},
      {"10.20.0.7%eth0", nullptr},
      {"%eth0", nullptr},
      {"fe80::/64%eth0", nullptr},
      {"2001:db8::/32", "2001:db8::/32"},
      {"2001:db8::1/32", nullptr},
  };
  for (const Case& c : cases) {
    Result<IPPrefix> got = ParseNetworkStrict(c.in);
    if (c.want) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().text();
      EXPECT_EQ(got->String(), c.want) << c.in;
    } else {
      EXPECT_FALSE(got) << c.in;
    }
  }
}

TEST(Egress, Destinations) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: dropped
  };
  // /24 passes and the wider /23 is dropped, while a bare address counts as /32. Host bits, IPv6,
  // IPv4-mapped prefixes and plain words are dropped without an error.
  const Case cases[] = {
      {"10.20.0.0/24", "10.20.0.0/24"},  {"10.20.0.7/32", "10.20.0.7/32"},
      {"10.20.0.7", "10.20.0.7/32"},     {"10.20.0.0/23", nullptr},
      {"10.20.0.1/24", nullptr},         {"2001:db8::/64", nullptr},
      {"::ffff:10.20.0.0/120", nullptr}, {"bank", nullptr},
  };
  for (const Case& c : cases) {
    std::optional<std::string> got = EgressCIDROK(Profile(), c.in);
    EXPECT_EQ(got, c.want ? std::optional<std::string>(c.want) : std::nullopt) << c.in;
  }
}

TEST(Egress, RulesRoutesAndScope) {
  V0Policy pol;
  pol.nat_sites = {{"hq", "100.116.0.0/24", {}}, {"lab", "100.116.1.0/24", {}}};
  // "a" carries an invalid destination and an empty gateway, both to be ignored. "b" repeats a's
  // destination and is scoped to one device. "c" is arming at two sites, "d" is retired, and "e"
  // is active but has neither site nor gateway.
  pol.egress = {
      {"a", {"10.30.0.0/24", "10.30.0.1/24"}, "active", {"hq"}, {"g1", ""}, {}},
      {"b", {"10.30.0.0/24", "10.31.0.0/24"}, "active", {"hq"}, {"g2"}, {"100.124.4.20"}},
      {"c", {"10.32.0.0/24"}, "arming", {"hq", "lab"}, {"g3"}, {}},
      {"d", {"10.33.0.0/24"}, "retired", {"hq"}, {"g4"}, {}},
      {"e", {"10.34.0.0/24"}, "active", {}, {}, {}},
  };
  auto locals = [](const List& l) {
    std::vector<std::string> out;
    for (const Value& v : l) out.push_back(*Get(*v.as<M>(), "local_cidr").as<std::string>());
    return out;
  };
  EXPECT_EQ(locals(EgressGatewayRules(Profile(), pol, "100.116.0.0/24")),
            (std::vector<std::string>{"10.30.0.0/24", "10.31.0.0/24", "10.32.0.0/24"}));
  EXPECT_EQ(locals(EgressGatewayRules(Profile(), pol, "100.116.1.0/24")),
            (std::vector<std::string>{"10.32.0.0/24"}));
  // A slice that belongs to no site, or an empty one, anchors nothing.
  EXPECT_TRUE(EgressGatewayRules(Profile(), pol, "100.116.9.0/24").empty());
  EXPECT_TRUE(EgressGatewayRules(Profile(), pol, "").empty());

  const List scoped = EgressRoutesForDevice(Profile(), pol, "100.124.4.20");
  ASSERT_EQ(scoped.size(), 2u);
  // The destination shared by "a" and "b" keeps the route of the first entry, so g2 isn't added to
  // it.
  EXPECT_EQ(scoped[0], Value(M{{"route", "10.30.0.0/24"},
                               {"metric", 5000},
                               {"via", List{M{{"gateway", "g1"}, {"weight", 100}}}}}));
  EXPECT_EQ(Get(*scoped[1].as<M>(), "route"), Value("10.31.0.0/24"));
  // Another device, or an empty address, gets only the route of the unscoped "a".
  EXPECT_EQ(EgressRoutesForDevice(Profile(), pol, "100.124.4.21").size(), 1u);
  EXPECT_EQ(EgressRoutesForDevice(Profile(), pol, "").size(), 1u);

  EXPECT_TRUE(EgressScopedFor(Profile(), pol, "100.124.4.20"));
  // An unscoped entry applies to this device but doesn't name it, so it isn't scoped.
  EXPECT_FALSE(EgressScopedFor(Profile(), pol, "100.124.4.21"));
  EXPECT_FALSE(EgressScopedFor(Profile(), pol, ""));
}

}  // namespace v0_test
}  // namespace korvel::render::dadaze
