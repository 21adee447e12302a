/*
 * Tests the inbound firewall rules from the single zone decision up to the finished configuration.
 * ZoneAdmits is checked by table and RenderRule by comparing whole entry lists, which fixes the
 * order of ports and CAs as well as the content. The gateway test goes through BuildKorvel, so it
 * also covers how plain rules, NAT addresses and egress exits follow one another. The last test
 * covers the ICMP entries that are added per CA.
 */
#include <gtest/gtest.h>

#include "render/dadaze/korvel.h"
#include "render/dadaze/test_fixture.h"

namespace korvel::render::dadaze {
namespace {

using namespace testing;  // the fixture's A, P, Profile, SampleOrg, SamplePartner

// Groups and profiles stay empty for the caller to fill. The fixed ID "d1" is what the ToDevices
// filters below match against.
Device Dev(std::string kind, std::string zone) {
  Device d;
  d.ID = "d1";
  d.Kind = ParseDeviceKind(kind).value();
  d.Zone = std::move(zone);
  return d;
}

TEST(ZoneAdmits, Table) {
  const Org o = SampleOrg();  // office: profiles+ping; vault: techs only
  const Rule plain{.Port = 22, .FromCA = "own"};
  const Rule techs{.Port = 22, .FromCA = "own", .FromGroups = {"tech"}};
  const Rule techsAndMore{.Port = 22, .FromCA = "own", .FromGroups = {"tech", "ops"}};
  const Rule ping{.Port = "any", .FromCA = "own", .Source = "zone:ping"};
  const Rule profiles{.Port = "profiles", .FromCA = "own"};
  const Rule zoneProfiles{.Port = 22, .FromCA = "own", .Source = "zone:profiles"};
  Org noPing = o;
  // Every flag is off, not just Ping, so the same org also serves the rows where profiles are
  // refused. The zone still exists, which is why the plain rule passes there.
  noPing.Zones["office"] = Zone{false, false, false, false};
  struct Case {
    // Rules and orgs are held by reference, so they must be named locals that outlive the table;
    // the device is a copy.
    const Rule& r;
    const Org& org;
    Device d;
    bool want;
  };
  // The rows follow the order of the checks in ZoneAdmits. A gateway in an unknown zone passes by
  // its kind, while an endpoint there passes only with the tech-only rule. The ping and profiles
  // rows then differ only in the flags of "office".
  const Case cases[] = {
      {plain, o, Dev("gateway", "nowhere"), true},
      {plain, o, Dev("lighthouse", "vault"), true},
      {plain, o, Dev("endpoint", "tech"), true},
      {plain, o, Dev("endpoint", "nowhere"), false},
      {techs, o, Dev("endpoint", "nowhere"), true},
      {techs, o, Dev("endpoint", "vault"), true},
      {techsAndMore, o, Dev("endpoint", "nowhere"), false},
      {plain, o, Dev("endpoint", "vault"), false},
      {ping, o, Dev("endpoint", "vault"), false},
      {ping, o, Dev("endpoint", "office"), true},
      {ping, noPing, Dev("endpoint", "office"), false},
      {profiles, o, Dev("endpoint", "office"), true},
      {profiles, noPing, Dev("endpoint", "office"), false},
      {zoneProfiles, noPing, Dev("endpoint", "office"), false},
      {plain, noPing, Dev("endpoint", "office"), true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ZoneAdmits(c.r, c.org, c.d), c.want) << Text(c.d.Kind) << " " << c.d.Zone;
}

TEST(RenderRule, EntriesAndFilters) {
  const Org o = SampleOrg();
  const std::string a = o.CAs[0].SHA, b = o.CAs[1].SHA;
  Device d = Dev("endpoint", "office");
  d.Groups = {"eng"};
  d.Profiles = {"ssh", "web"};
  const Partner p = SamplePartner(1);

  auto entries = [&](const Rule& r, const std::vector<Partner>& partners = {}) {
    return RenderRule(Profile(), partners, r, o, d);
  };
  // "ssh" gives 22 and "web" gives 80 and 443, so three ports times two own CAs make six entries,
  // with both CAs listed before the next port.
  EXPECT_EQ(entries({.Port = "profiles", .FromCA = "own"}),
            (List{M{{"port", 22}, {"proto", "any"}, {"ca_sha", a}},
                  M{{"port", 22}, {"proto", "any"}, {"ca_sha", b}},
                  M{{"port", 80}, {"proto", "any"}, {"ca_sha", a}},
                  M{{"port", 80}, {"proto", "any"}, {"ca_sha", b}},
                  M{{"port", 443}, {"proto", "any"}, {"ca_sha", a}},
                  M{{"port", 443}, {"proto", "any"}, {"ca_sha", b}}}));
  // A partner rule yields a single entry because it names one CA, and 443.0 is written as the
  // integer 443. The groups and local_cidr keys appear only because the rule fills them.
  EXPECT_EQ(entries({.Port = 443.0,
                     .Proto = "tcp",
                     .FromCA = p.CASHA,
                     .FromGroups = {"x"},
                     .LocalCIDR = "10.0.0.0/24"},
                    {p}),
            (List{M{{"port", 443},
                    {"proto", "tcp"},
                    {"groups", List{"x"}},
                    {"ca_sha", p.CASHA},
                    {"local_cidr", "10.0.0.0/24"}}}));
  // The same CA as above, but the partner list defaults to empty.
  EXPECT_TRUE(entries({.Port = 443, .FromCA = p.CASHA}).empty());  // partner not trusted
  struct Filter {
    Rule r;
    bool hits;
  };
  // Zone "office" admits a plain rule, so the target list alone decides each row. {"ops", "eng"}
  // hits through "eng", the one group the device has.
  const Filter filters[] = {
      {{.Port = 1, .FromCA = "own", .ToZones = {"office"}}, true},
      {{.Port = 1, .FromCA = "own", .ToZones = {"lab"}}, false},
      {{.Port = 1, .FromCA = "own", .ToGroups = {"ops", "eng"}}, true},
      {{.Port = 1, .FromCA = "own", .ToGroups = {"ops"}}, false},
      {{.Port = 1, .FromCA = "own", .ToDevices = {"d1"}}, true},
      {{.Port = 1, .FromCA = "own", .ToDevices = {"d2"}}, false},
      {{.Port = 1, .FromCA = "own", .ToKinds = {"endpoint"}}, true},
      {{.Port = 1, .FromCA = "own", .ToKinds = {"gateway"}}, false},
  };
  // A hit means two entries: one port for each of the org's two CAs.
  for (const Filter& f : filters) EXPECT_EQ(entries(f.r).size(), f.hits ? 2u : 0u);
  Device noProfiles = d;
  // A profile name the catalog lacks is skipped, so the rule has no port left and renders nothing.
  noProfiles.Profiles = {"missing"};
  EXPECT_TRUE(
      RenderRule(Profile(), {}, {.Port = "profiles", .FromCA = "own"}, o, noProfiles).empty());
}

// A gateway repeats own, untargeted rules for each NAT address of its site
// and admits its egress exits.
TEST(Inbound, GatewayNATAndEgress) {
  Org o = SampleOrg();
  // Copies, taken before pop_back destroys the second CA. With one CA left, each port below
  // appears once instead of twice.
  const std::string a = o.CAs[0].SHA, b = o.CAs[1].SHA;
  o.CAs.pop_back();
  // Rule "z" targets zone "office" and the gateway's own zone is empty, so it can appear only
  // through the NAT targets. Rule "g" targets the gateway's group, so it appears for the gateway
  // itself and is not repeated per address.
  o.Rules = {{.ID = "z", .Port = "profiles", .FromCA = "own", .ToZones = {"office"}},
             {.ID = "g", .Port = 22, .FromCA = "own", .ToGroups = {"gw"}}};
  Device gw = Dev("gateway", "");
  gw.Groups = {"gw"};
  gw.NATTargets = {{A("100.116.0.9"), "office", {"ssh"}},
                   {A("fd64::9"), "office", {"web"}},
                   {A("100.116.0.10"), "lab", {"ssh"}}};
  // The org-wide exit gives one entry without groups. The second gives one entry per group and
  // then one per source prefix, and the third names nobody and so gives none.
  gw.EgressExits = {{P("8.8.8.0/24"), true, {}, {}},
                    {P("9.9.9.0/24"), false, {"g1", "g2"}, {P("100.124.4.0/24")}},
                    {P("1.1.1.0/24"), false, {}, {}}};
  Result<M> m = BuildKorvel(Profile(), o, gw, {});
  ASSERT_TRUE(m) << m.error().text();
  // The expected order is part of the test: the gateway's own rule first, then the NAT addresses
  // in target order, then the exits. Single addresses are written as /32 or /128.
  EXPECT_EQ(Get(Sub(*m, "firewall"), "inbound"),
            Value(List{
                M{{"port", 22}, {"proto", "any"}, {"ca_sha", a}},
                M{{"port", 22}, {"proto", "any"}, {"ca_sha", a}, {"local_cidr", "100.116.0.9/32"}},
                M{{"port", 80}, {"proto", "any"}, {"ca_sha", a}, {"local_cidr", "fd64::9/128"}},
                M{{"port", 443}, {"proto", "any"}, {"ca_sha", a}, {"local_cidr", "fd64::9/128"}},
                M{{"port", "any"}, {"proto", "any"}, {"ca_sha", a}, {"local_cidr", "8.8.8.0/24"}},
                M{{"port", "any"},
                  {"proto", "any"},
                  {"groups", List{"g1"}},
                  {"ca_sha", a},
                  {"local_cidr", "9.9.9.0/24"}},
                M{{"port", "any"},
                  {"proto", "any"},
                  {"groups", List{"g2"}},
                  {"ca_sha", a},
                  {"local_cidr", "9.9.9.0/24"}},
                M{{"port", "any"},
                  {"proto", "any"},
                  {"cidr", "100.124.4.0/24"},
                  {"ca_sha", a},
                  {"local_cidr", "9.9.9.0/24"}},
            }));
  (void)b;
}

TEST(Inbound, LighthouseICMP) {
  Org o = SampleOrg();
  const std::string a = o.CAs[0].SHA, b = o.CAs[1].SHA;
  o.Rules = {{.Port = "any", .Proto = "icmp", .FromCA = "own", .ToDevices = {"x"}}};
  const List own{M{{"port", "any"}, {"proto", "icmp"}, {"ca_sha", a}}};
  const Partner p = SamplePartner(1);
  // CA a already has its entry and keeps it, b is added, and the partner passed twice gains only
  // one.
  EXPECT_EQ(WithLighthouseICMP(own, {p, p}, o),
            (List{own[0], M{{"port", "any"}, {"proto", "icmp"}, {"ca_sha", b}},
                  M{{"port", "any"}, {"proto", "icmp"}, {"ca_sha", p.CASHA}}}));
  // Shapes that do not count as the ICMP entry.
  EXPECT_TRUE(IsLighthouseICMP(M{{"ca_sha", a}, {"proto", "icmp"}, {"port", "any"}}, a));
  // An entry for one CA does not count for another.
  EXPECT_FALSE(IsLighthouseICMP(M{{"port", "any"}, {"proto", "icmp"}, {"ca_sha", b}}, a));
  // The groups key makes four keys, so this entry admits only some peers and is no match.
  EXPECT_FALSE(IsLighthouseICMP(
      M{{"port", "any"}, {"proto", "icmp"}, {"groups", List{"g"}}, {"ca_sha", a}}, a));
  // Quoted is a type of its own, so the lookup for a plain string finds none, though the text is
  // the same.
  EXPECT_FALSE(IsLighthouseICMP(M{{"port", Quoted{"any"}}, {"proto", "icmp"}, {"ca_sha", a}}, a));
  // A value that is not a map is refused before any key is read.
  EXPECT_FALSE(IsLighthouseICMP(Value("any"), a));
}

}  // namespace
}  // namespace korvel::render::dadaze
