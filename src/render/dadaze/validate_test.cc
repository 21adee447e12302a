/*
 * Exercises ValidateKorvel by building a configuration that passes, changing one part of it and
 * comparing the whole error text. Sound runs BuildKorvel to get the starting map, Dev makes the
 * device, and Check applies an edit to one section or to the root before validating. Because the
 * text is matched in full, an extra, absent or reordered line fails a case just as a wrong one
 * does. The tables therefore depend on the order of the checks in ValidateKorvel and on the layout
 * the builder gives its map.
 */
#include <gtest/gtest.h>

#include "render/dadaze/korvel.h"
#include "render/dadaze/test_fixture.h"

namespace korvel::render::dadaze {
namespace validate_test {

using namespace testing;  // the fixture's A, P, Profile, SampleOrg, SamplePartner

// A sound configuration of kind, as the builder makes it.
M Sound(const Org& o, const Device& d, const std::vector<Partner>& partners = {}) {
  // Partners reach the builder by one of two ways: through the org for a federation lighthouse,
  // through the device's grants for other kinds. Both are set on copies, so the caller's org and
  // device stay as they were.
  Org org = o;
  if (d.Kind == DeviceKind::kFedLighthouse) org.Partners = partners;
  Device dev = d;
  if (d.Kind != DeviceKind::kFedLighthouse) dev.Grants = partners;
  Result<M> m = BuildKorvel(Profile(), org, dev, {[](const Partner&) { return Status{}; }});
  // EXPECT rather than ASSERT, since ASSERT can't be used in a function that returns a value.
  // After a failed build the test goes on with an empty map.
  EXPECT_TRUE(m) << m.error().text();
  return m ? *m : M{};
}

// The ID appears in the prefix of each expected error, so changing it here breaks those strings.
// The capability lets a device hold tun.peer_networks; without it checkPeerNetworks adds a line
// even for an empty list.
Device Dev(std::string kind) {
  Device d;
  d.ID = "dev1";
  d.Kind = ParseDeviceKind(kind).value();
  d.Zone = "office";
  d.Caps = {"fork.peer_networks"};
  return d;
}

// Edits the map at top, then validates.
std::string Check(M config, const Org& o, const Device& d, const std::vector<Partner>& partners,
                  std::string_view top, std::function<void(M&)> edit) {
  // The edit works on a copy of the section, so the copy must be set back or the validator would
  // see the unedited map. An empty top hands the edit the root map instead.
  if (!top.empty()) {
    M sub = Sub(config, top);
    edit(sub);
    Set(config, top, std::move(sub));
  } else {
    edit(config);
  }
  Status st = ValidateKorvel(Profile(), config, o, d, partners);
  return st ? "" : st.error().text();
}

TEST(ValidateKorvel, Checks) {
  const Org o = SampleOrg();
  const std::string a = o.CAs[0].SHA, b = o.CAs[1].SHA;
  const Partner p1 = SamplePartner(1), p2 = SamplePartner(2);
  const Device ep = Dev("endpoint"), mob = Dev("mobile"), relay = Dev("relay"),
               fed = Dev("fedlighthouse");
  const std::string pre = "render: invalid config for dev1: ";
  struct Case {
    const char* name;
    // A reference, so the devices must outlive the table. The gateway row binds a temporary, which
    // brace initialization of the aggregate keeps alive as long as the table itself.
    const Device& d;
    std::vector<Partner> partners;
    std::string top;
    std::function<void(M&)> edit;
    std::string want;  // after the prefix; empty: passes
  };
  // Two rows depend on key order in the built map: "no firewall" erases the last root entry and
  // "trusted absent" the last pki entry. A missing key that must also be true gives two lines, one
  // for absence and one for the value. The relay row appends one PEM block to the two own ones, so
  // the count of BEGIN markers comes to 3.
  const Case cases[] = {
      {"sound", ep, {}, "", [](M&) {}, ""},
      {"no firewall",
       ep,
       {},
       "",
       [](M& m) { m.e.erase(m.e.end() - 1); },
       "safety key firewall.peer_requires_ca is missing; firewall.peer_requires_ca must be true"},
      {"firewall not a map",
       ep,
       {},
       "",
       [](M& m) { Set(m, "firewall", List{}); },
       "safety key firewall.peer_requires_ca is missing; firewall.peer_requires_ca must be true"},
      {"text true",
       ep,
       {},
       "pki",
       [](M& m) { Set(m, "disconnect_invalid", "true"); },
       "pki.disconnect_invalid must be true"},
      {"trusted twice",
       ep,
       {},
       "pki",
       [&](M& m) {
         Set(m, "unsafe_networks_trusted_cas", List{a, a});
       },
       ""},
      {"trusted short",
       ep,
       {},
       "pki",
       [&](M& m) { Set(m, "unsafe_networks_trusted_cas", List{a}); },
       "pki.unsafe_networks_trusted_cas must list exactly the own CAs"},
      {"trusted foreign",
       ep,
       {},
       "pki",
       [&](M& m) {
         // Two entries match the count of own CAs, so only the membership line for C appears.
         Set(m, "unsafe_networks_trusted_cas", List{a, "C"});
       },
       "pki.unsafe_networks_trusted_cas names C, which is not an own CA"},
      {"trusted absent",
       ep,
       {},
       "pki",
       [](M& m) { m.e.pop_back(); },
       "safety key pki.unsafe_networks_trusted_cas is missing; "
       "pki.unsafe_networks_trusted_cas must list exactly the own CAs"},
      {"fed ICMP missing",
       fed,
       {p1, p2},
       "firewall",
       [](M& m) {
         // Entries 0 and 1 belong to the two own CAs, so index 2 is the first partner's. The
         // second partner's entry stays, which is why just one line is expected.
         List in = *Get(m, "inbound").as<List>();
         in.erase(in.begin() + 2);  // the first partner's entry
         Set(m, "inbound", std::move(in));
       },
       "a lighthouse must admit ICMP from CA " + p1.CASHA + " (decision 233)"},
      {"inbound without CA",
       ep,
       {},
       "firewall",
       [&](M& m) {
         // The entries are, in turn, a map without ca_sha, a value that is no map, a CA outside
         // the bundle and an own CA. The last adds no line.
         Set(m, "inbound",
             List{M{{"port", "any"}}, "x", M{{"port", 1}, {"ca_sha", "Z"}},
                  M{{"port", 1}, {"ca_sha", b}}});
       },
       "firewall.inbound[0] names no ca_sha; firewall.inbound[1] names no ca_sha; "
       "firewall.inbound[2] names ca_sha Z, which is not in the bundle"},
      {"relay with a partner CA",
       relay,
       {},
       "pki",
       [&](M& m) { Set(m, "ca", *Get(m, "ca").as<std::string>() + p1.PEM); },
       "pki.ca of a relay holds 3 CAs, want only the 2 own CAs (no cross-org relays, decision "
       "283)"},
      {"peer networks",
       ep,
       {p1},
       "tun",
       [](M& m) {
         Set(m, "peer_networks",
             List{"10.9.0.0/16", "10.9.1.0/24", "fd00:1::/64", "x", "10.9.1.0/16", "0.0.0.0/0"});
       },
       "tun.peer_networks: 10.9.1.0/24 overlaps 10.9.0.0/16; tun.peer_networks: fd00:1::/64 "
       "overlaps the org's own network fd00:1::/48; tun.peer_networks: x is not a prefix; "
       "tun.peer_networks: 10.9.1.0/16 is not canonical; tun.peer_networks: 10.9.1.0/16 overlaps "
       "10.9.0.0/16; tun.peer_networks: 10.9.1.0/16 overlaps 10.9.1.0/24; tun.peer_networks: "
       "0.0.0.0/0 is a default route; tun.peer_networks: 0.0.0.0/0 overlaps 10.9.0.0/16; "
       "tun.peer_networks: 0.0.0.0/0 overlaps 10.9.1.0/24; tun.peer_networks: 0.0.0.0/0 overlaps "
       "10.9.1.0/16; tun.peer_networks: 0.0.0.0/0 overlaps the org's own network 100.124.4.0/22"},
      {"peer networks without the capability",
       Dev("gateway"),
       {},
       "tun",
       [](M& m) { Set(m, "peer_networks", List{}); },
       "tun.peer_networks rendered for a device without fork.peer_networks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, because one row drops the capability for validation only: the configuration is still
    // built from c.d, which has it.
    Device d = c.d;
    if (std::string_view(c.name) == "peer networks without the capability") d.Caps.clear();
    const std::string got = Check(Sound(o, c.d, c.partners), o, d, c.partners, c.top, c.edit);
    EXPECT_EQ(got, c.want.empty() ? "" : pre + c.want);
  }
  (void)mob;
}

TEST(ValidateKorvel, Routes) {
  Org o = SampleOrg();
  o.NATRoutes = {{P("100.116.0.0/24"), {}}, {P("fd00:1:0:64::/96"), {}}, {P("100.124.4.0/24"), {}}};
  const Partner p1 = SamplePartner(1);
  const std::string pre = "render: invalid config for dev1: ";
  struct Case {
    const char* kind;
    List routes;
    std::string want;
  };
  // Of these keys checkRoutes reads only "route"; the other two give the entry its usual shape.
  auto r = [](const char* p) { return Value(M{{"route", p}, {"via", List{}}, {"metric", 5000}}); };
  const Case cases[] = {
      {"endpoint", {r("1.2.3.0/24"), r("100.116.0.0/24"), r("100.124.4.0/24")}, ""},
      {"endpoint",
       {r("203.0.113.0/24")},
       "tun.unsafe_routes: the egress route 203.0.113.0/24 isn't a public address"},
      {"endpoint",
       {r("1.2.3.0/23"), r("1.2.3.4/24")},
       "tun.unsafe_routes: the egress route 1.2.3.0/23 isn't a canonical /24 to /32; "
       "tun.unsafe_routes: the egress route 1.2.3.4/24 isn't a canonical /24 to /32; "
       "tun.unsafe_routes: the egress route 1.2.3.4/24 overlaps the route 1.2.3.0/23"},
      {"endpoint",
       {r("2001:db8::/48")},
       "tun.unsafe_routes: the egress route 2001:db8::/48 isn't IPv4"},
      {"endpoint",
       {r("100.116.0.0/24"), r("100.116.0.128/25")},
       "tun.unsafe_routes: the egress route 100.116.0.128/25 isn't a public address; "
       "tun.unsafe_routes: the egress route 100.116.0.128/25 overlaps the route 100.116.0.0/24; "
       "tun.unsafe_routes: the egress route 100.116.0.128/25 overlaps the NAT range "
       "100.116.0.0/24"},
      {"endpoint",
       {r("fd00:1:0:64::/96")},
       "tun.unsafe_routes: the NAT range fd00:1:0:64::/96 overlaps the org's own network "
       "fd00:1::/48"},
      {"endpoint",
       {r("10.51.1.0/24")},
       "tun.unsafe_routes: 10.51.1.0/24 is inside tun.peer_networks 10.51.0.0/16; "
       "tun.unsafe_routes: the egress route 10.51.1.0/24 isn't a public address"},
      {"endpoint",
       {M{{"via", List{}}}, "x", r("nope")},
       "tun.unsafe_routes: <nil> is not a prefix; tun.unsafe_routes: <nil> is not a prefix; "
       "tun.unsafe_routes: nope is not a prefix"},
      {"mobile",
       {r("0.0.0.0/0")},
       "tun.unsafe_routes: a mobile device never gets a default route; tun.unsafe_routes: "
       "0.0.0.0/0 is inside tun.peer_networks 10.51.0.0/16; tun.unsafe_routes: the "
       "egress route 0.0.0.0/0 isn't a canonical /24 to /32; tun.unsafe_routes: the egress route "
       "0.0.0.0/0 overlaps the org's own network 100.124.4.0/22; tun.unsafe_routes: the egress "
       "route 0.0.0.0/0 overlaps the NAT range 100.116.0.0/24; tun.unsafe_routes: the egress "
       "route 0.0.0.0/0 overlaps the NAT range 100.124.4.0/24"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Device d = Dev(c.kind);
    d.Grants = {p1};
    M config = Sound(SampleOrg(), d, {p1});
    M tun = Sub(config, "tun");
    Set(tun, "unsafe_routes", c.routes);
    Set(config, "tun", tun);
    Status st = ValidateKorvel(Profile(), config, o, d, {p1});
    EXPECT_EQ(st ? "" : st.error().text(), c.want.empty() ? "" : pre + c.want);
  }
}

// Lines from several checks arrive in one error, in check order.
TEST(ValidateKorvel, JoinedInCheckOrder) {
  const Org o = SampleOrg();
  Device d = Dev("mobile");
  M config = Sound(o, d);
  // An empty relay section removes relay.am_relay. Its value isn't checked, only its presence, so
  // this gives a single line.
  Set(config, "relay", M{});
  M pki = Sub(config, "pki");
  // Present but false, so the key isn't reported as missing and only the "must be true" line
  // follows.
  Set(pki, "disconnect_invalid", false);
  Set(config, "pki", pki);
  // Replaces all of tun, so no peer networks remain to add overlap lines. The dev key triggers the
  // mobile shape check, which runs last and so ends the message.
  Set(config, "tun", M{{"dev", "x"}, {"unsafe_routes", List{M{{"route", "0.0.0.0/0"}}}}});
  Status st = ValidateKorvel(Profile(), config, o, d, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "render: invalid config for dev1: safety key relay.am_relay is missing; "
            "pki.disconnect_invalid must be true; tun.unsafe_routes: a mobile device never gets "
            "a default route; tun.unsafe_routes: the egress route 0.0.0.0/0 isn't a canonical "
            "/24 to /32; tun.unsafe_routes: the egress route 0.0.0.0/0 overlaps the org's own "
            "network 100.124.4.0/22; mobile shape: no tun.* device settings");
  // A federation lighthouse's configuration checked as an endpoint's needs
  // no ICMP entries.
  const Partner p1 = SamplePartner(1);
  M fed = Sound(o, Dev("fedlighthouse"), {p1});
  M fw = Sub(fed, "firewall");
  // With no inbound entries checkInboundCAs has nothing to report, leaving only the ICMP lines.
  Set(fw, "inbound", List{});
  Set(fed, "firewall", fw);
  // Listing p1 twice makes a bundle of four hashes, of which the repeat is skipped: three lines,
  // not four.
  Status missing = ValidateKorvel(Profile(), fed, o, Dev("fedlighthouse"), {p1, p1});
  ASSERT_FALSE(missing);
  // The bundle is a set; its lines still come in one order: own CAs, then
  // partners, each once.
  EXPECT_EQ(missing.error().text(),
            "render: invalid config for dev1: a lighthouse must admit ICMP from CA " +
                o.CAs[0].SHA + " (decision 233); a lighthouse must admit ICMP from CA " +
                o.CAs[1].SHA + " (decision 233); a lighthouse must admit ICMP from CA " + p1.CASHA +
                " (decision 233)");
  // The same map passes for an endpoint because checkLighthouseICMP returns at once for kinds that
  // aren't lighthouses.
  EXPECT_TRUE(ValidateKorvel(Profile(), fed, o, Dev("endpoint"), {p1}));
}

}  // namespace validate_test
}  // namespace korvel::render::dadaze
