/*
 * Checks which unsafe networks a gateway's certificate is granted, and with which code and
 * sentence a bad set is refused. The refusal tests take the Gateway fixture, which passes as it
 * stands, change a field or two and hand the outcome to ExpectRefusal. UnsafeNetworks joins the
 * NAT networks and the egress prefixes and holds them against the CA's own list; NATNetworks and
 * EgressNetworks are also called directly, the second taking the NAT networks as its first
 * argument. The tests of SiteEgressPrefixes, EnrolGroups and ProbeAddr need no gateway.
 */
#include "policy/issuance/networks.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/egress_status.h"
#include "base/org_status.h"

namespace korvel::policy::issuance {
namespace networks_test {

IPPrefix P(std::string_view s) { return *IPPrefix::Parse(s); }
IPAddr A(std::string_view s) { return *IPAddr::Parse(s); }

// Comparing text makes the order of the prefixes count and lets a failed expectation print
// readable networks.
std::vector<std::string> Texts(const std::vector<IPPrefix>& ps) {
  std::vector<std::string> out;
  for (const IPPrefix& p : ps) out.push_back(p.String());
  return out;
}

// A gateway at a site with every kind of unsafe network, and its org.
struct Gateway {
  Org org;
  Device dev;
  Gateway() {
    org.Status = OrgStatus::kActive;
    org.V6Prefix = P("fd00:1::/48");
    org.V4Prefix = P("100.64.0.0/22");
    // This allocation contains SiteNAT64 and is separate from the org's /48; the NAT64 checks need
    // both to hold.
    org.NATPrefixes = {P("fd00:64::/48")};
    dev.Kind = DeviceKind::kGateway;
    dev.V6Addr = A("fd00:1::5");
    dev.V4Addr = A("100.64.0.5");
    dev.SiteNATSlice = P("100.100.4.0/24");
    dev.SiteNAT64 = P("fd00:64:0:1::/96");
    // Both are public IPv4 networks at /24, the shortest length the egress rules accept.
    dev.SiteEgress = {P("8.8.8.0/24"), P("9.9.9.0/24")};
  }
};

// Expects r to fail with a Refusal carrying code. An empty detail leaves the sentence unchecked,
// for cases where only the code matters.
void ExpectRefusal(const Result<std::vector<IPPrefix>>& r, std::string_view code,
                   std::string_view detail, const std::string& what = "") {
  // The ASSERT macros return from this helper alone, so the calling test carries on with its next
  // case. The dereference of r runs only when the assertion fails, which is when r holds a value.
  ASSERT_FALSE(r) << what << ": got " << testing::PrintToString(Texts(*r));
  const Refusal* ref = As<Refusal>(r.error());
  ASSERT_NE(ref, nullptr) << what;
  EXPECT_EQ(ref->Code, code) << what;
  if (!detail.empty()) {
    EXPECT_EQ(ref->Detail, detail) << what;
  }
}

TEST(UnsafeNetworks, SliceThenNAT64ThenEgress) {
  Gateway g;
  Result<std::vector<IPPrefix>> r = UnsafeNetworks(g.org, g.dev);
  ASSERT_TRUE(r) << r.error().text();
  // The fixture leaves CAUnsafe empty and the call still succeeds, so an empty list puts no limit
  // on the networks. The order is part of the expected result.
  EXPECT_EQ(Texts(*r), (std::vector<std::string>{"100.100.4.0/24", "fd00:64:0:1::/96", "8.8.8.0/24",
                                                 "9.9.9.0/24"}));

  g.dev.Kind = DeviceKind::kRelay;  // site fields are ignored for anything but a gateway
  r = UnsafeNetworks(g.org, g.dev);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());

  // A gateway with no site networks at all gets an empty list, not a refusal.
  Gateway bare;
  bare.dev.SiteNATSlice.reset();
  bare.dev.SiteNAT64.reset();
  bare.dev.SiteEgress.clear();
  r = UnsafeNetworks(bare.org, bare.dev);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

TEST(UnsafeNetworks, CACover) {
  Gateway g;
  g.dev.SiteNAT64.reset();
  g.dev.SiteEgress.clear();
  g.org.CAUnsafe = {P("100.64.0.0/10")};
  EXPECT_TRUE(UnsafeNetworks(g.org, g.dev));

  g.dev.SiteNATSlice = P("192.168.1.0/24");
  ExpectRefusal(UnsafeNetworks(g.org, g.dev), "ca_unsafe_networks",
                "the org CA's unsafe_networks [100.64.0.0/10] don't cover the site's NAT slice "
                "192.168.1.0/24 (rotate the CA; never narrowed)");

  Gateway nat64;
  nat64.dev.SiteNATSlice.reset();
  nat64.dev.SiteEgress.clear();
  // With the slice and the egress gone, only the NAT64 prefix is left to cover, and no IPv4 entry
  // can cover an IPv6 prefix. The sentence lists the CA's entries in their given order.
  nat64.org.CAUnsafe = {P("100.64.0.0/10"), P("10.0.0.0/8")};
  ExpectRefusal(UnsafeNetworks(nat64.org, nat64.dev), "ca_unsafe_networks",
                "the org CA's unsafe_networks [100.64.0.0/10 10.0.0.0/8] don't cover the site's "
                "NAT range fd00:64:0:1::/96 (rotate the CA; never narrowed)");

  Gateway egress;
  egress.dev.SiteNATSlice.reset();
  egress.dev.SiteNAT64.reset();
  egress.org.CAUnsafe = {P("8.8.0.0/16")};
  ExpectRefusal(UnsafeNetworks(egress.org, egress.dev), "ca_unsafe_networks",
                "the org CA's unsafe_networks [8.8.0.0/16] don't cover the site's NAT range "
                "9.9.9.0/24 (rotate the CA; never narrowed)");
  // An entry longer than the prefix never covers it.
  egress.org.CAUnsafe = {P("8.8.8.0/25"), P("9.0.0.0/8")};
  ExpectRefusal(UnsafeNetworks(egress.org, egress.dev), "ca_unsafe_networks", "");
}

TEST(NATNetworks, Refusals) {
  struct Case {
    const char* what;
    // Applied to a fresh Gateway, so one case's change can't leak into the next.
    std::function<void(Gateway&)> change;
    const char* code;
    // Null when only the code is checked.
    const char* detail;
  };
  const Case cases[] = {
      {"unmasked slice", [](Gateway& g) { g.dev.SiteNATSlice = P("100.100.4.1/24"); },
       "nat_slice_invalid", "the site's NAT slice 100.100.4.1/24 isn't an IPv4 network"},
      {"IPv6 slice", [](Gateway& g) { g.dev.SiteNATSlice = P("fd00:9::/64"); }, "nat_slice_invalid",
       "the site's NAT slice fd00:9::/64 isn't an IPv4 network"},
      {"invalid slice", [](Gateway& g) { g.dev.SiteNATSlice = IPPrefix(); }, "nat_slice_invalid",
       "the site's NAT slice invalid Prefix isn't an IPv4 network"},
      {"no v4", [](Gateway& g) { g.dev.V4Addr.reset(); }, "nat_slice_needs_v4",
       "the site has an IPv4 NAT slice 100.100.4.0/24 but the gateway has no IPv4 address (the "
       "org has no IPv4 range)"},
      {"slice in org range", [](Gateway& g) { g.dev.SiteNATSlice = P("100.64.1.0/24"); },
       "nat_slice_overlaps", "the site's NAT slice 100.64.1.0/24 overlaps the org's own networks"},
      {"NAT64 /64", [](Gateway& g) { g.dev.SiteNAT64 = P("fd00:64:0:1::/64"); },
       "nat64_prefix_invalid", "the site's NAT64 prefix fd00:64:0:1::/64 isn't an IPv6 /96"},
      {"NAT64 mapped", [](Gateway& g) { g.dev.SiteNAT64 = P("::ffff:0.0.0.0/96"); },
       "nat64_prefix_invalid", "the site's NAT64 prefix ::ffff:0.0.0.0/96 isn't an IPv6 /96"},
      {"NAT64 unmasked", [](Gateway& g) { g.dev.SiteNAT64 = P("fd00:64:0:1::1/96"); },
       "nat64_prefix_invalid", "the site's NAT64 prefix fd00:64:0:1::1/96 isn't an IPv6 /96"},
      {"NAT64 outside", [](Gateway& g) { g.dev.SiteNAT64 = P("fd00:65::/96"); },
       "nat64_outside_org_prefix",
       "the site's NAT64 prefix fd00:65::/96 isn't inside one of the org's NAT prefixes "
       "[fd00:64::/48]"},
      {"NAT prefix longer than /96",
       [](Gateway& g) { g.org.NATPrefixes = {P("fd00:64:0:1::/112")}; }, "nat64_outside_org_prefix",
       nullptr},
      {"NAT64 in org /48",
       [](Gateway& g) {
         // Making the org's own /48 a NAT allocation lets fd00:1:0:9::/96 pass the containment
         // check, so that the overlap check is the one that refuses it.
         g.org.NATPrefixes = {P("fd00:1::/48")};
         g.dev.SiteNAT64 = P("fd00:1:0:9::/96");
       },
       "nat64_overlaps", "the site's NAT64 prefix fd00:1:0:9::/96 overlaps the org's /48"},
  };
  for (const Case& c : cases) {
    Gateway g;
    c.change(g);
    // A null detail is swapped for empty text, because a string_view can't be built from a null
    // pointer.
    ExpectRefusal(NATNetworks(g.org, g.dev), c.code, c.detail ? c.detail : "", c.what);
  }
}

TEST(EgressNetworks, Refusals) {
  struct Case {
    const char* what;
    std::vector<const char*> egress;
    const char* code;
    const char* detail;
  };
  const Case cases[] = {
      {"shorter than /24",
       {"203.0.112.0/23"},
       "egress_prefix_invalid",
       "the egress prefix 203.0.112.0/23 isn't an IPv4 network of /24 to /32"},
      {"IPv6",
       {"2001:db8::/120"},
       "egress_prefix_invalid",
       "the egress prefix 2001:db8::/120 isn't an IPv4 network of /24 to /32"},
      {"unmasked", {"8.8.8.1/24"}, "egress_prefix_invalid", nullptr},
      {"documentation range",
       {"203.0.113.0/24"},
       "egress_not_public",
       "the egress prefix 203.0.113.0/24 isn't a public address"},
      {"shared space", {"100.100.9.0/24"}, "egress_not_public", nullptr},
      {"overlapping",
       {"8.8.8.0/24", "8.8.8.128/25"},
       "egress_overlaps_prefix",
       "the egress prefix 8.8.8.128/25 overlaps 8.8.8.0/24, another of the site's"},
      {"infra",
       {"1.1.1.0/24", "7.7.7.0/24"},
       "egress_contains_infra",
       "the egress prefix 7.7.7.0/24 contains the infrastructure address 7.7.7.7"},
  };
  for (const Case& c : cases) {
    Gateway g;
    g.dev.SiteNATSlice.reset();
    g.dev.SiteNAT64.reset();
    g.org.InfraAddrs = {A("fd00:1::1"), A("7.7.7.7"), A("7.7.7.8")};
    g.dev.SiteEgress.clear();
    for (const char* e : c.egress) g.dev.SiteEgress.push_back(P(e));
    ExpectRefusal(EgressNetworks({}, g.org, g.dev), c.code, c.detail ? c.detail : "", c.what);
  }

  Gateway g;
  g.dev.V4Addr.reset();
  // The slice goes too, since a slice without an IPv4 address has its own refusal,
  // nat_slice_needs_v4. The NAT64 prefix stays and doesn't need IPv4.
  g.dev.SiteNATSlice.reset();
  ExpectRefusal(UnsafeNetworks(g.org, g.dev), "egress_needs_v4",
                "the site has egress prefixes but the gateway has no IPv4 address (the org has no "
                "IPv4 range)");

  // The NAT networks passed in count as the gateway's own.
  Gateway n;
  n.dev.SiteEgress = {P("8.8.8.0/24")};
  ExpectRefusal(EgressNetworks({P("8.8.0.0/16")}, n.org, n.dev), "egress_overlaps",
                "the egress prefix 8.8.8.0/24 overlaps the org's own networks or the gateway's "
                "NAT ranges");
  n.org.V4Prefix = P("8.8.8.0/22");
  ExpectRefusal(EgressNetworks({}, n.org, n.dev), "egress_overlaps", "");
}

TEST(EgressNetworks, RepeatsCollapseAndTheCapCountsLast) {
  Gateway g;
  // An exact repeat is dropped, whereas a prefix that merely overlaps another is refused with
  // egress_overlaps_prefix.
  g.dev.SiteEgress = {P("8.8.8.0/24"), P("8.8.8.0/24"), P("9.9.9.0/24")};
  Result<std::vector<IPPrefix>> r = EgressNetworks({}, g.org, g.dev);
  ASSERT_TRUE(r);
  EXPECT_EQ(Texts(*r), (std::vector<std::string>{"8.8.8.0/24", "9.9.9.0/24"}));

  g.dev.SiteEgress.clear();
  for (int i = 0; i < 32; ++i)
    g.dev.SiteEgress.push_back(IPPrefix(IPAddr::V4({20, 0, static_cast<uint8_t>(i), 0}), 24));
  g.dev.SiteEgress.push_back(g.dev.SiteEgress.front());  // a repeat does not count
  r = EgressNetworks({}, g.org, g.dev);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 32u);

  // The list now has 34 entries, 33 of them distinct, and the sentence reports the distinct count.
  g.dev.SiteEgress.push_back(P("20.0.200.0/24"));
  ExpectRefusal(EgressNetworks({}, g.org, g.dev), "egress_over_cap",
                "the site has 33 egress prefixes, over the cap of 32");
  // Every prefix's own checks come before the cap.
  g.dev.SiteEgress.push_back(P("10.0.0.0/24"));
  ExpectRefusal(EgressNetworks({}, g.org, g.dev), "egress_not_public", "");
}

TEST(SiteEgressPrefixes, RowsCatalogAndOrder) {
  std::vector<EgressCatalogEntry> catalog = {
      {.Own = true, .Name = "vendor", .CIDRs = {P("5.5.5.0/24")}},
      {.Own = false, .Name = "vendor", .CIDRs = {P("6.6.6.0/24")}},
      {.Own = false, .Name = "shared", .CIDRs = {P("4.4.4.0/24"), P("2001:db8::/48")}},
      {.Own = true, .Name = "empty", .CIDRs = {}},
  };
  // Rows a, b, f and g count for s1: active and arming rows do, and the site may stand anywhere in
  // AnchorSites. Row c is only declared, d is retired and e belongs to another site.
  std::vector<EgressRow> rows = {
      {.Name = "a",
       .Status = EgressStatus::kActive,
       .AnchorSites = {"s1"},
       .CIDRs = {P("9.9.9.0/24")}},
      {.Name = "b",
       .Status = EgressStatus::kArming,
       .AnchorSites = {"s2", "s1"},
       .CIDRs = {P("8.8.8.0/24"), P("9.9.9.0/24"), P("8.8.8.0/25")}},
      {.Name = "c",
       .Status = EgressStatus::kDeclared,
       .AnchorSites = {"s1"},
       .CIDRs = {P("1.1.1.0/24")}},
      {.Name = "d",
       .Status = EgressStatus::kRetired,
       .AnchorSites = {"s1"},
       .CIDRs = {P("1.1.2.0/24")}},
      {.Name = "e",
       .Status = EgressStatus::kActive,
       .AnchorSites = {"s3"},
       .CIDRs = {P("1.1.3.0/24")}},
      {.Name = "f", .Status = EgressStatus::kActive, .AnchorSites = {"s1"}, .CatalogRef = "vendor"},
      {.Name = "g", .Status = EgressStatus::kActive, .AnchorSites = {"s1"}, .CatalogRef = "shared"},
  };
  Result<std::vector<IPPrefix>> r = SiteEgressPrefixes(rows, catalog, "s1");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(Texts(*r), (std::vector<std::string>{"4.4.4.0/24", "5.5.5.0/24", "8.8.8.0/24",
                                                 "8.8.8.0/25", "9.9.9.0/24", "2001:db8::/48"}));

  r = SiteEgressPrefixes(rows, catalog, "nowhere");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());

  // An entry without prefixes and a name absent from the catalog get the same refusal.
  for (const char* ref : {"empty", "missing"}) {
    // Works on a copy, so each round has a single bad row.
    std::vector<EgressRow> bad = rows;
    bad.push_back(
        {.Name = "h", .Status = EgressStatus::kActive, .AnchorSites = {"s1"}, .CatalogRef = ref});
    ExpectRefusal(
        SiteEgressPrefixes(bad, catalog, "s1"), "egress_catalog_missing",
        std::string("egress row h names catalog entry \"") + ref + "\", which has no prefixes");
  }
}

// The group depends on both the code and the device kind. A federated lighthouse is plain
// "lighthouse" under an infra code but "fedlighthouse" under a placement code, and a gateway gets
// its group from the infra code alone. V{} means that no group is given.
TEST(EnrolGroups, ByCodeAndDeviceKind) {
  using V = std::vector<std::string>;
  EXPECT_EQ(EnrolGroups(JoinCodeKind::kInfra, DeviceKind::kRelay), V{"relay"});
  EXPECT_EQ(EnrolGroups(JoinCodeKind::kInfra, DeviceKind::kSplash), V{"splash"});
  EXPECT_EQ(EnrolGroups(JoinCodeKind::kInfra, DeviceKind::kGateway), V{"gateway"});
  EXPECT_EQ(EnrolGroups(JoinCodeKind::kInfra, DeviceKind::kLighthouse), V{"lighthouse"});
  EXPECT_EQ(EnrolGroups(JoinCodeKind::kInfra, DeviceKind::kFedLighthouse), V{"lighthouse"});
  EXPECT_EQ(EnrolGroups(JoinCodeKind::kInfra, DeviceKind::kEdgeHost), V{});
  EXPECT_EQ(EnrolGroups(JoinCodeKind::kPlacement, DeviceKind::kFedLighthouse), V{"fedlighthouse"});
  EXPECT_EQ(EnrolGroups(JoinCodeKind::kPlacement, DeviceKind::kRelay), V{"relay"});
  EXPECT_EQ(EnrolGroups(JoinCodeKind::kPlacement, DeviceKind::kGateway), V{});
  EXPECT_EQ(EnrolGroups(JoinCodeKind::kDevice, DeviceKind::kRelay), V{});
}

TEST(ProbeAddr, HighestAddressButOne) {
  // The 64 host bits are all set and then the last one is cleared, giving fffe at the end.
  EXPECT_EQ(ProbeAddr(P("2001:db8:0:1::/64")).String(), "2001:db8:0:1:ffff:ffff:ffff:fffe");
  EXPECT_EQ(ProbeAddr(P("fd00:1:2::/48")).String(), "fd00:1:2:ffff:ffff:ffff:ffff:fffe");
  // A /44 keeps the sixth byte's top four bits and sets the four below.
  EXPECT_EQ(ProbeAddr(P("fd00:1:20::/44")).String(), "fd00:1:2f:ffff:ffff:ffff:ffff:fffe");
  // A /128 has no host bits to fill, yet the last byte still becomes fe.
  EXPECT_EQ(ProbeAddr(P("fd00::/128")).String(), "fd00::fe");
}

}  // namespace networks_test
}  // namespace korvel::policy::issuance
