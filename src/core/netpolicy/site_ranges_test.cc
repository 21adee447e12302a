/*
 * Checks edits of a site's LANs and NAT slice against a real database, by calling SetSiteLANs and
 * SetSiteNATSlice and then reading the rows, audit lines and error texts they leave. The first two
 * tests run a table of refused edits, confirm that stored values are unchanged, and then make
 * edits that must succeed. The last two hold the org's site-ranges lock themselves while the edit
 * runs on a second thread, to show what is decided before the lock and what after it.
 */
#include "core/netpolicy/site_ranges.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "base/test_ids.h"
#include "core/netpolicy/test_nat_fixture.h"
#include "core/service/errors.h"

namespace korvel::core {
namespace site_ranges_test {

using testing::Err;
using testing::Prefix;

// Starts each test with two sites: hq, which has a LAN and a slice, and lab, which has a LAN only.
// NAT resources are added by the tests, since their presence decides which edits are refused.
class SiteRangeEdits : public testing::NatFixture {
 protected:
  void SetUp() override {
    NatFixture::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so without this
    // check the seeding would run on a fixture that isn't ready.
    if (IsSkipped() || HasFatalFailure()) return;
    hq = SeedSite(ParsedOrg(org), "hq", "192.168.1.0/24", "100.116.4.0/24");
    // The slice is held in two places, the site's nat_slice column and a prefixes row whose
    // purpose is "site:" plus the site id. Both are seeded so that tests can check they change
    // together.
    SeedPrefix(ParsedOrg(org), "100.116.4.0/24", "site:" + hq);
    SeedSite(ParsedOrg(org), "lab", "172.16.0.0/16");
  }
  // A NAT resource of the site with a chosen LAN address; its id.
  std::string SeedResource(const std::string& site, std::string_view family,
                           std::string_view nat_ip, std::string_view lan_ip) {
    std::string id = NewID("nat");
    Sql(fmt::format(
        "INSERT INTO nat_mappings (org_id, id, site_id, family, nat_ip, lan_ip, zone, profiles) "
        "VALUES ('{}', '{}', '{}', '{}', '{}', '{}', 'resource-internal', '{{}}')",
        org, id, site, family, nat_ip, lan_ip));
    return id;
  }
  std::string Column(const std::string& site, std::string_view col) {
    return Value(fmt::format("SELECT {} FROM sites WHERE id = '{}'", col, site));
  }
  std::string SliceRow(const std::string& site) {
    return Value(fmt::format("SELECT prefix FROM prefixes WHERE org_id = '{}' AND purpose = '{}'",
                             org, "site:" + site));
  }
  Status Slice(std::string_view ref, std::optional<IPPrefix> slice) {
    return SetSiteNATSlice(core, ctx, ParsedOrg(org), ref, slice, "user:u1");
  }

  std::string hq;
};

TEST_F(SiteRangeEdits, LANsKeepTheSitesResourcesSound) {
  const std::string v4 = SeedResource(hq, "v4", "100.116.4.5", "192.168.1.5");
  SeedResource(hq, "v6", "fd14:4fbb:fff1:1:0:1:c0a8:109", "192.168.1.9");
  struct Case {
    std::string what;
    std::vector<IPPrefix> lans;
    std::string want;
  };
  const std::vector<Case> refused{
      {"a resource left outside",
       {Prefix("10.50.0.0/24")},
       "refused by policy: NAT resource " + v4 +
           "'s LAN address 192.168.1.5 would fall outside the site's LANs"},
      {"the site's own slice",
       {Prefix("192.168.1.0/24"), Prefix("100.116.4.128/25")},
       "refused by policy: NAT slice 100.116.4.0/24 overlaps the site's LAN 100.116.4.128/25"},
      {"the NAT64 pool under an IPv6 resource",
       {Prefix("192.168.1.0/24"), Prefix("100.120.0.0/24")},
       "refused by policy: site hq's LAN 100.120.0.0/24 overlaps the NAT64 translation pool "
       "100.120.0.0/20: IPv6 NAT can't serve it (use --ipv4)"},
      {"the org's overlay",
       {Prefix("10.64.3.0/24")},
       "refused by policy: LAN 10.64.3.0/24 overlaps the org's overlay IPv4 prefix"},
  };
  const int64_t lines = AuditLines(ParsedOrg(org));
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Err(SetSiteLANs(core, ctx, ParsedOrg(org), "hq", "user:u1", c.lans)), c.want);
  }
  EXPECT_EQ(Column(hq, "lan_cidrs"), "{192.168.1.0/24}");
  EXPECT_EQ(AuditLines(ParsedOrg(org)), lines);

  // Overlapping another site's LAN is stored, with no notice.
  const int64_t gen = Gen(ParsedOrg(org));
  Status st = SetSiteLANs(core, ctx, ParsedOrg(org), hq, "user:u1",
                          {Prefix("192.168.0.0/16"), Prefix("172.16.5.0/24")});
  ASSERT_TRUE(st) << Err(st);
  EXPECT_EQ(Column(hq, "lan_cidrs"), "{192.168.0.0/16,172.16.5.0/24}");
  EXPECT_TRUE(Notices().empty());
  EXPECT_GT(Gen(ParsedOrg(org)), gen);
  // The subject is the site's id, while the detail's site repeats the reference the caller passed:
  // the id here, "dmz" in the slice test.
  EXPECT_EQ(LastAudit(ParsedOrg(org), "verb || ' ' || subject || ' ' || detail::text"),
            "site.set " + hq + " {\"site\": \"" + hq +
                "\", \"lan_cidrs\": [\"192.168.0.0/16\", \"172.16.5.0/24\"]}");
}

TEST_F(SiteRangeEdits, SliceMovesAndGoesOnlyWhileNoIPv4ResourceUsesIt) {
  const std::string v4 = SeedResource(hq, "v4", "100.116.4.5", "192.168.1.5");
  // dmz gets only an IPv6 resource, which takes no address from the slice, so its slice may still
  // move and go while hq's may not.
  const std::string dmz = SeedSite(ParsedOrg(org), "dmz", "192.168.8.0/24", "100.116.5.0/24");
  SeedPrefix(ParsedOrg(org), "100.116.5.0/24", "site:" + dmz);
  SeedResource(dmz, "v6", "fd14:4fbb:fff1:1:0:2:c0a8:801", "192.168.8.1");
  const std::string in_use =
      "refused by policy: site hq's IPv4 NAT range 100.116.4.0/24 is in use "
      "by NAT resource " +
      v4 + ": remove the site's IPv4 1:1 NAT resources first (korvel nat remove)";
  struct Case {
    std::string what, site;
    std::optional<IPPrefix> slice;
    std::string want;
  };
  const std::vector<Case> refused{
      {"removal in use", "hq", std::nullopt, in_use},
      {"change in use", "hq", Prefix("100.116.6.0/24"), in_use},
      {"nothing to remove", "lab", std::nullopt,
       "refused by policy: site lab has no IPv4 NAT range to remove"},
      {"another site's slice", "dmz", Prefix("100.116.4.128/25"),
       "refused by policy: NAT slice 100.116.4.128/25 overlaps site hq's NAT slice"},
      {"not IPv4", "dmz", Prefix("fd00:99::/120"),
       "refused by policy: NAT slice fd00:99::/120 isn't an IPv4 network"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Err(Slice(c.site, c.slice)), c.want);
  }
  EXPECT_EQ(Column(hq, "nat_slice"), "100.116.4.0/24");
  EXPECT_EQ(SliceRow(hq), "100.116.4.0/24");

  // The new slice may overlap the old one: the site's own row is left out.
  Status moved = Slice("dmz", Prefix("100.116.5.0/25"));
  ASSERT_TRUE(moved) << Err(moved);
  EXPECT_EQ(Column(dmz, "nat_slice"), "100.116.5.0/25");
  EXPECT_EQ(SliceRow(dmz), "100.116.5.0/25");
  Status gone = Slice("dmz", std::nullopt);
  ASSERT_TRUE(gone) << Err(gone);
  EXPECT_EQ(Column(dmz, "nat_slice"), "<null>");
  EXPECT_EQ(SliceRow(dmz), "<null>");
  EXPECT_EQ(LastAudit(ParsedOrg(org), "detail::text"), "{\"site\": \"dmz\", \"nat_slice\": null}");
}

TEST_F(SiteRangeEdits, TheSameSliceIsRefusedBeforeTheLock) {
  // The key must match the lock the edit takes; with another key the call would finish quickly
  // whatever it did, and the test would prove nothing.
  auto holder = HoldLock("korvel.site-ranges:" + org);
  ASSERT_TRUE(holder);
  auto call = std::async(std::launch::async, [&] { return Slice("hq", Prefix("100.116.4.0/24")); });
  const bool quick = call.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // Released before any check, so that an edit which did wait for the lock can finish and
  // call.get() returns instead of hanging.
  Release(*holder);
  EXPECT_TRUE(quick);
  EXPECT_EQ(Err(call.get()),
            "refused by policy: site hq's IPv4 NAT range is already 100.116.4.0/24");
}

TEST_F(SiteRangeEdits, TheSiteIsReadAgainUnderTheLock) {
  // A change of the site's LANs commits while the edit waits for the lock;
  // the new slice is checked against the LANs as they are then.
  const std::string edge = SeedSite(ParsedOrg(org), "edge", "192.168.7.0/24");
  auto holder = HoldLock("korvel.site-ranges:" + org);
  ASSERT_TRUE(holder);
  auto call =
      std::async(std::launch::async, [&] { return Slice("edge", Prefix("100.116.7.0/24")); });
  // The LANs may change only once the edit is waiting; changed sooner, they could be seen by its
  // first read and the second read would go untested.
  ASSERT_TRUE(AwaitWaiting(1));
  Sql(
      fmt::format("UPDATE sites SET lan_cidrs = '{{192.168.7.0/24,100.116.7.0/25}}' WHERE id = "
                  "'{}'",
                  edge));
  Release(*holder);
  EXPECT_EQ(Err(call.get()),
            "refused by policy: NAT slice 100.116.7.0/24 overlaps the site's LAN 100.116.7.0/25");
  EXPECT_EQ(Column(edge, "nat_slice"), "<null>");
}

}  // namespace site_ranges_test
}  // namespace korvel::core
