// The egress catalog, the prefix check every egress write runs, the scope
// builder and the catalog add.
#include "core/netpolicy/egress_catalog.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/test_ids.h"
#include "core/netpolicy/test_egress_fixture.h"
#include "core/ports/edge_plane.h"
#include "core/ports/testing/edge_plane.h"
#include "core/service/errors.h"
#include "store/db/core.h"
#include "store/db/orgs.h"
#include "store/store.h"

namespace korvel::core {
namespace {

namespace egress_catalog_test {

// n distinct public /24s from 52.<base>.0.0 on.
std::vector<std::string> Prefixes(int base, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(fmt::format("52.{}.{}.0/24", base + i / 256, i % 256));
  return out;
}
// Joins prefixes with commas, the form SeedRow takes them in.
std::string Body(const std::vector<std::string>& v) { return fmt::format("{}", fmt::join(v, ",")); }

}  // namespace egress_catalog_test

namespace ect = egress_catalog_test;

// Runs the prefix check and the scope builder inside a transaction of the fixture's current org.
// The helpers read org at each call, so a test that assigns a new org moves them along with it.
class EgressCatalogTest : public testing::EgressFixture {
 protected:
  // checkEgressCIDRs as a row write runs it: the org's rows read first.
  Status Check(const std::vector<std::string>& cidrs, std::string_view name = "") {
    return AttemptInOrg(org, [&](store::Tx& tx) -> Status {
      // Reads the rows in the same transaction as the check, so anything a test seeded beforehand
      // is compared. An empty name leaves no seeded row out.
      auto rows = KORVEL_TRY(store::db::ListEgressRows(ctx, tx, org));
      auto o = KORVEL_TRY(store::db::GetOrg(ctx, tx, NamedOrg(org)));
      return checkEgressCIDRs(core, ctx, tx, cidrs, rows, o, name);
    });
  }
  Result<EgressScope> Scope(const std::vector<std::string>& tags,
                            const std::vector<std::string>& devices, bool org_wide) {
    // The transaction callback returns only a Status, so the scope is carried out through this
    // variable and is used only when the Status is good.
    EgressScope out;
    Status st = AttemptInOrg(org, [&](store::Tx& tx) -> Status {
      out = KORVEL_TRY(buildEgressScope(ctx, tx, tags, devices, org_wide));
      return Ok();
    });
    if (!st) return Fail(st.error());
    return out;
  }
  // A null org_id marks the entry as shipped, which makes it visible to every org in the test
  // database. The tripled braces print one literal pair around the prefixes, the form of a
  // PostgreSQL array.
  void Shipped(std::string_view name, std::string_view cidrs) {
    Sql(
        fmt::format("INSERT INTO egress_catalog (org_id, name, cidrs, notes) VALUES (NULL, '{}', "
                    "'{{{}}}', 'Shipped')",
                    name, cidrs));
  }
};

TEST_F(EgressCatalogTest, OrgEntryHidesShippedOne) {
  // Shipped entries aren't tied to one org, so a serial number in the name keeps this one apart
  // from those of other tests.
  std::string name = fmt::format("vendor-{}", Serial());
  Shipped(name, "52.40.0.0/24");
  Status st =
      AddEgressCatalog(core, ctx, ParsedOrg(org), name, " Acme ", {"52.41.0.0/24"}, "user:u1");
  ASSERT_TRUE(st) << testing::Err(st);
  EXPECT_EQ(LastAudit(ParsedOrg(org)),
            R"(egress.catalog-add {"cidrs": ["52.41.0.0/24"], "vendor": " Acme "})");

  // Gives the catalog as the named org sees it. A failed read is reported by the expectation and
  // leaves the map empty, so the contains checks below then stop the test.
  auto seen = [&](const std::string& o) {
    policy::egress::Catalog out;
    Status s = AttemptInOrg(o, [&](store::Tx& tx) -> Status {
      out = KORVEL_TRY(egressCatalog(ctx, tx));
      return Ok();
    });
    EXPECT_TRUE(s) << testing::Err(s);
    return out;
  };
  auto mine = seen(org);
  ASSERT_TRUE(mine.contains(name));
  // The vendor keeps its outer spaces: trimming serves only to test for a blank one.
  EXPECT_EQ(mine[name]->vendor, " Acme ");
  EXPECT_EQ(mine[name]->cidrs, std::vector<std::string>{"52.41.0.0/24"});
  // An org without an entry of its own still gets the shipped prefixes, which shows that the add
  // hides the shipped row for one org and doesn't change it.
  auto theirs = seen(SeedOrg().Text());
  ASSERT_TRUE(theirs.contains(name));
  EXPECT_EQ(theirs[name]->cidrs, std::vector<std::string>{"52.40.0.0/24"});

  // A row naming the entry follows the org's prefixes.
  Sql(
      fmt::format("INSERT INTO egress_rows (org_id, name, status, catalog_ref) VALUES ('{}', 'r', "
                  "'declared', '{}')",
                  org, name));
  st = Check({"52.41.0.0/25"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "refused by policy: 52.41.0.0/25: overlaps existing egress row r 52.41.0.0/24");
  EXPECT_TRUE(Check({"52.40.0.0/25"})) << "the hidden shipped prefixes are free";
}

TEST_F(EgressCatalogTest, AddRefusals) {
  ASSERT_TRUE(
      AddEgressCatalog(core, ctx, ParsedOrg(org), "acme", "Acme", {"52.42.0.0/24"}, "user:u1"));
  // Taken after the first add, so the final count of one more line is the accepted "big" entry
  // alone and shows that no refusal left a line behind.
  int64_t audits = AuditLines(ParsedOrg(org));
  // Each case breaks one rule: a name already taken, a blank vendor, a name with a capital letter,
  // and 33 prefixes, which pass the cap of 32 by themselves. All use prefixes apart from the
  // existing entry's, so the expected refusal is the one reached.
  struct Case {
    std::string name, vendor;
    std::vector<std::string> cidrs;
    std::string err;
  } cases[] = {
      {"acme", "Acme", {"52.43.0.0/24"}, "conflict: the org's catalog already has acme"},
      {"other",
       "  ",
       {"52.43.0.0/24"},
       "refused by policy: catalog entry 'other': vendor is required"},
      {"Other",
       "Acme",
       {"52.43.0.0/24"},
       "refused by policy: catalog key 'Other' is not a lowercase slug"},
      {"big", "Acme", ect::Prefixes(60, 33),
       "refused by policy: the org's live egress rows would hold 33 prefixes, over the cap of 32"},
  };
  for (const Case& c : cases) {
    Status st = AddEgressCatalog(core, ctx, ParsedOrg(org), c.name, c.vendor, c.cidrs, "user:u1");
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().text(), c.err) << c.name;
  }
  // The size test guards the helper: a short list would also be accepted and would prove nothing
  // about the limit. The name "big" is still free because its refused add above stored nothing.
  EXPECT_TRUE(
      ect::Prefixes(60, 32).size() == 32 &&
      AddEgressCatalog(core, ctx, ParsedOrg(org), "big", "Acme", ect::Prefixes(60, 32), "user:u1"))
      << "32 pass";
  // The conflicting add neither replaced the first entry nor stored a second beside it.
  EXPECT_EQ(Count(fmt::format("FROM egress_catalog WHERE org_id = '{}' AND name = 'acme'", org)),
            1);
  EXPECT_EQ(AuditLines(ParsedOrg(org)), audits + 1);
}

// Each rule of the check, on its own org state.
TEST_F(EgressCatalogTest, PrefixCheck) {
  // seed puts one obstacle into a new org and cidrs is the list checked against it. The expected
  // text leaves out the "refused by policy: " prefix, which the loop adds. The site LAN case
  // overlaps only the second of two LANs, so it fails if just the first is compared.
  struct Case {
    std::string name;
    std::function<void()> seed;
    std::vector<std::string> cidrs;
    std::string err;  // empty: passes
  } cases[] = {
      {"repeat", [] {}, {"52.20.0.0/24", "52.20.0.0/24"}, "52.20.0.0/24: duplicate in this list"},
      {"in-list overlap names the later first",
       [] {},
       {"52.20.0.0/24", "52.20.0.128/25"},
       "52.20.0.128/25: overlaps 52.20.0.0/24 in this list (a gateway's cert carries no "
       "overlapping prefixes)"},
      {"second LAN of a site",
       [&] { SeedSite(ParsedOrg(org), "lab", "10.1.0.0/24,52.50.0.0/24"); },
       {"52.50.0.0/25"},
       "52.50.0.0/25: overlaps site lab's LAN 52.50.0.0/24"},
      {"NAT slice",
       [&] { SeedSite(ParsedOrg(org), "lab", "", "52.51.0.0/28"); },
       {"52.51.0.0/24"},
       "52.51.0.0/24: overlaps site lab's NAT slice 52.51.0.0/28"},
      {"org prefix row",
       [&] { SeedPrefix(ParsedOrg(org), "52.52.0.0/24", "servers"); },
       {"52.52.0.0/24"},
       "52.52.0.0/24: overlaps servers 52.52.0.0/24 52.52.0.0/24"},
      {"hosted instance's edge host",
       [&] {
         std::lock_guard lock(mu);
         placed["dev_x"] = {.Port = 4242, .Host = {.PublicV4 = "52.30.0.9", .PublicV6 = "2600::9"}};
       },
       {"52.30.0.0/24"},
       "52.30.0.0/24: contains infrastructure address 52.30.0.9"},
      {"site relay",
       [&] {
         std::lock_guard lock(mu);
         relays["dev_y"] = {.PublicAddr = "52.31.0.5:4243"};
       },
       {"52.31.0.0/24"},
       "52.31.0.0/24: contains infrastructure address 52.31.0.5"},
      {"another row",
       [&] { SeedRow("a", "declared", "52.60.0.0/24", ""); },
       {"52.60.0.0/25"},
       "52.60.0.0/25: overlaps existing egress row a 52.60.0.0/24"},
      {"the row being written is left out",
       [&] { SeedRow("self", "active", "52.60.0.0/24", ""); },
       {"52.60.0.0/25"},
       ""},
      {"a retired row is left out",
       [&] { SeedRow("old", "retired", "52.60.0.0/24", ""); },
       {"52.60.0.0/25"},
       ""},
      {"a row whose catalog entry is gone",
       [&] {
         // Written as plain SQL to get a row whose catalog_ref has no entry behind it.
         Sql(
             fmt::format("INSERT INTO egress_rows (org_id, name, status, catalog_ref) VALUES "
                         "('{}', 'gone', 'active', "
                         "'nothere')",
                         org));
       },
       {"52.61.0.0/24"},
       "egress row gone can't be checked against: 'nothere' is not in the egress catalog. A "
       "Zizadi-Radudir adds it with `egress catalog-add`, then re-run."},
  };
  for (const Case& c : cases) {
    org = SeedOrg("10.9.0.0/24");
    {
      // The placed instances and relays belong to the fixture rather than to an org, so a new org
      // doesn't reset them. They are cleared under their mutex before the case seeds its own.
      std::lock_guard lock(mu);
      placed.clear();
      relays.clear();
    }
    c.seed();
    // Every case is checked as a write to the row "self". Only one case seeds a row of that name,
    // and it is the one that expects the row to be ignored.
    Status st = Check(c.cidrs, "self");
    if (c.err.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << testing::Err(st);
    } else {
      ASSERT_FALSE(st) << c.name;
      // Checks the kind of error as well as its text, since callers can tell a refusal from other
      // failures only by kind.
      EXPECT_TRUE(Is(st.error(), kErrRefused)) << c.name;
      EXPECT_EQ(st.error().text(), "refused by policy: " + c.err) << c.name;
    }
  }
}

// The cap counts declared, arming and active rows, not retired ones nor
// the row being written: 32 pass, 33 are refused.
TEST_F(EgressCatalogTest, CapOverLiveRows) {
  // The three live rows hold 10 prefixes each, 30 in all. The 5 retired ones and the 5 of "self"
  // don't count when "self" is being written, which leaves room for exactly 2. Without the row
  // name "self" counts too, and the same 2 new prefixes make 37. The bases differ so that no
  // overlap refuses the list before the cap does.
  SeedRow("a", "declared", ect::Body(ect::Prefixes(100, 10)), "");
  SeedRow("b", "arming", ect::Body(ect::Prefixes(101, 10)), "");
  SeedRow("c", "active", ect::Body(ect::Prefixes(102, 10)), "");
  SeedRow("old", "retired", ect::Body(ect::Prefixes(103, 5)), "");
  SeedRow("self", "declared", ect::Body(ect::Prefixes(104, 5)), "");
  EXPECT_TRUE(Check(ect::Prefixes(110, 2), "self"));
  Status st = Check(ect::Prefixes(110, 3), "self");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "refused by policy: the org's live egress rows would hold 33 prefixes, over the cap "
            "of 32");
  // Written as a catalog entry (no row name), the row "self" counts too.
  EXPECT_FALSE(Check(ect::Prefixes(110, 2)));
}

// An edge call that fails must stop the check with its own error, not pass as an empty address
// list or turn into a policy refusal. SiteRelays is still unbuilt in the second half, so seeing
// the placedInstances error there also shows that PlacedInstances is asked first.
TEST_F(EgressCatalogTest, InfrastructureSlotsNotBuilt) {
  core::ports::testing::FakeEdge(core).SiteRelays =
      core::ports::testing::Unbuilt(&core::ports::EdgePlane::SiteRelays);
  Status st = Check({"52.20.0.0/24"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), NotBuilt("siteRelays").text());
  core::ports::testing::FakeEdge(core).PlacedInstances =
      core::ports::testing::Unbuilt(&core::ports::EdgePlane::PlacedInstances);
  st = Check({"52.20.0.0/24"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), NotBuilt("placedInstances").text());
}

TEST_F(EgressCatalogTest, ScopeBuilder) {
  // Only "web" is seeded as a tag, while a case below also scopes by "ops", which the builder
  // accepts without a lookup. The device "bare" is given no overlay address, and "gw" has one, so
  // that only its kind can refuse it.
  SeedTag(ParsedOrg(org), "web");
  std::string laptop = SeedDevice(ParsedOrg(org), "laptop", "endpoint", "10.9.0.5");
  std::string phone = SeedDevice(ParsedOrg(org), "phone", "mobile", "10.9.0.6");
  std::string bare = SeedDevice(ParsedOrg(org), "bare", "endpoint");
  std::string gw = SeedDevice(ParsedOrg(org), "gw", "gateway", "10.9.0.7");
  struct Case {
    std::string name;
    std::vector<std::string> tags, devices;
    bool org_wide;
    std::string err;  // empty: want
    EgressScope want;
  } cases[] = {
      {"org-wide alone", {}, {}, true, "", {.org_wide = true}},
      {"org-wide with a tag",
       {"web"},
       {},
       true,
       "refused by policy: --org_wide covers every device: give it alone"},
      {"nothing",
       {},
       {},
       false,
       "refused by policy: no scope given: name --groups, --devices, or --org_wide for every "
       "device"},
      {"repeats count once",
       {"web", "ops", "web"},
       {phone, laptop, phone},
       false,
       "",
       {.ips = {"10.9.0.6", "10.9.0.5"}, .groups = {"web", "ops"}, .devices = {phone, laptop}}},
      {"reserved tag", {"gateway"}, {}, false, "refused by policy: group \"gateway\" is reserved"},
      {"a gateway device",
       {},
       {gw},
       false,
       fmt::format("refused by policy: device {} is a gateway: only endpoints and phones take "
                   "egress",
                   gw)},
      {"no overlay IPv4",
       {},
       {bare},
       false,
       fmt::format("refused by policy: device {} has no overlay IPv4 address, which egress needs",
                   bare)},
      {"unknown device", {}, {"dev_nope"}, false, "not found: device dev_nope"},
  };
  for (const Case& c : cases) {
    auto s = Scope(c.tags, c.devices, c.org_wide);
    if (c.err.empty()) {
      ASSERT_TRUE(s) << c.name << ": " << testing::Err(s);
      // Compares the whole scope, so a stray group, address or flag fails the case too.
      EXPECT_EQ(*s, c.want) << c.name;
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().text(), c.err) << c.name;
    }
  }
  // The table compares only the text; this checks that the error can also be recognised by its
  // kind.
  auto missing = Scope({}, {"dev_nope"}, false);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kErrNotFound));

  // A predecessor-imported org takes a scope by device, never by tag.
  MarkV0(ParsedOrg(org));
  // The org is marked as imported only after the table has run, because the case that scopes by
  // "web" and "ops" would be refused from then on.
  auto by_tag = Scope({"web"}, {}, false);
  ASSERT_FALSE(by_tag);
  EXPECT_EQ(by_tag.error().text(),
            "refused by policy: an egress scope by group isn't possible in a v0-imported org (v0 "
            "has no shape for it): scope by device");
  EXPECT_TRUE(Scope({}, {laptop}, false));
}

}  // namespace
}  // namespace korvel::core
