/*
 * Pins the results and exact message texts of the egress rules, from slug and prefix checks to
 * resolving rows, anchoring sites and building the projected entry. The two Validate methods
 * return a list of problems, where an empty list means acceptance. ResolveRowCIDRs, ResolveVia and
 * BuildProjectionEntry return a Result whose error is a Refusal. Messages are compared whole and
 * in order, so a change of wording or of check order in the rules shows up here.
 */
#include "policy/egress/rules.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace korvel::policy::egress {
namespace {

using V = std::vector<std::string>;
using render::profile::V0NATSite;
using render::profile::V0Policy;

// Returns the Policy by value, so a test can alter a copy, as the floor test does, without
// touching what other tests get.
Policy Shipped() {
  Result<render::profile::V0Profile> p = render::profile::V0Compat();
  EXPECT_TRUE(p);
  return Policy{*p};
}

// Gives a success a text of its own, so a test that expects a refusal fails on a plain comparison
// instead of reading an absent error. It also holds the error to being a Refusal whose Detail
// equals the full error text.
std::string MsgOf(const Result<V>& r) {
  if (r) return "no refusal";
  const Refusal* ref = As<Refusal>(r.error());
  EXPECT_NE(ref, nullptr);
  EXPECT_TRUE(Is(r.error(), kErrEgressRefused));
  // EXPECT_NE above doesn't end the function, so a null ref still reaches this line and has to be
  // guarded.
  EXPECT_EQ(ref ? ref->Detail : "", r.error().text());
  return r.error().text();
}

TEST(SlugOK, Pattern) {
  // A trailing hyphen is allowed, and the long entry is 26+10+1+26 = 63 characters, the longest
  // that passes.
  for (const char* ok : {"a", "0", "bank-1", "a-",
                         "abcdefghijklmnopqrstuvwxyz0123456789-abcdefghijklmnopqrstuvwxyz"})
    EXPECT_TRUE(SlugOK(ok)) << ok;
  // The long entry here has 64 characters, one over the limit. "a\n" guards against a pattern
  // match that lets a final newline through.
  for (const char* bad : {"", "-a", "Bank", "a_b", "a b", "a\n", "é",
                          "abcdefghijklmnopqrstuvwxyz0123456789-abcdefghijklmnopqrstuvwxyz0"})
    EXPECT_FALSE(SlugOK(bad)) << bad;
}

TEST(ValidateCIDRs, Problems) {
  const Policy pol = Shipped();
  struct Case {
    const char* what;
    V cidrs;
    V endpoints;
    int floor;
    std::vector<Existing> existing;
    V want;
  };
  const Case cases[] = {
      {"fit", {"8.8.8.0/24", " 9.9.9.0/24 "}, {}, 0, {}, {}},
      {"host bits",
       {"203.0.113.5/24"},
       {},
       0,
       {},
       {"203.0.113.5/24: host bits set (use the network address)"}},
      {"no length",
       {"203.0.113.0"},
       {},
       0,
       {},
       {"203.0.113.0: malformed CIDR (a prefix length is required, e.g. 203.0.113.0/32)"}},
      {"garbage",
       {"8.8.8.0/33", "x/24"},
       {},
       0,
       {},
       {"8.8.8.0/33: malformed CIDR", "x/24: malformed CIDR"}},
      {"IPv6", {"2001:db8::/32"}, {}, 0, {}, {"2001:db8::/32: IPv6 is not supported"}},
      {"everything, twice",
       {"0.0.0.0/0", "0.0.0.0/0"},
       {},
       0,
       {},
       {"0.0.0.0/0: 0.0.0.0/0 is never a valid egress destination",
        "0.0.0.0/0: 0.0.0.0/0 is never a valid egress destination"}},
      {"below the floor, still checked",
       {"8.8.0.0/16", "10.0.0.0/16"},
       {},
       24,
       {},
       {"8.8.0.0/16: prefix /16 is shorter than the /24 floor",
        "10.0.0.0/16: prefix /16 is shorter than the /24 floor",
        "10.0.0.0/16: not a public address (private/loopback/link-local/multicast/reserved)"}},
      {"a floor of its own", {"8.8.0.0/16"}, {}, 16, {}, {}},
      {"private",
       {"10.0.0.0/24"},
       {},
       0,
       {},
       {"10.0.0.0/24: not a public address (private/loopback/link-local/multicast/reserved)"}},
      {"overlay supernet",
       {"100.124.1.0/24"},
       {},
       0,
       {},
       {"100.124.1.0/24: overlaps the overlay supernet 100.124.0.0/14"}},
      {"NAT supernet",
       {"100.116.0.0/24"},
       {},
       0,
       {},
       {"100.116.0.0/24: overlaps the NAT supernet 100.116.0.0/14"}},
      {"infrastructure",
       {"198.51.100.0/24", "8.8.8.0/24"},
       {"198.51.100.7:4242", "lighthouse.example.com:4242", " 8.8.8.8 ", "198.51.100.9"},
       0,
       {},
       {"198.51.100.0/24: not a public address (private/loopback/link-local/multicast/reserved)",
        "198.51.100.0/24: contains infrastructure address 198.51.100.7",
        "198.51.100.0/24: contains infrastructure address 198.51.100.9",
        "8.8.8.0/24: contains infrastructure address 8.8.8.8"}},
      {"existing",
       {"8.8.8.0/25", "9.9.9.0/24"},
       {},
       0,
       {{"", "8.8.8.0/24"}, {"row vendor", "8.8.8.0/30"}, {"broken", "9.9.9.9/24"}},
       {"8.8.8.0/25: overlaps existing existing 8.8.8.0/24",
        "8.8.8.0/25: overlaps existing row vendor 8.8.8.0/30"}},
      {"duplicate",
       {"8.8.8.0/24", " 8.8.8.0/24", "8.8.8.0/24\t"},
       {},
       0,
       {},
       {"8.8.8.0/24: duplicate in this list", "8.8.8.0/24: duplicate in this list"}},
      {"a faulty prefix is still remembered",
       {"10.0.0.0/24", "10.0.0.0/24"},
       {},
       0,
       {},
       {"10.0.0.0/24: not a public address (private/loopback/link-local/multicast/reserved)",
        "10.0.0.0/24: not a public address (private/loopback/link-local/multicast/reserved)",
        "10.0.0.0/24: duplicate in this list"}},
      {"empty", {}, {}, 99, {}, {"no CIDRs given"}},
      {"floor too long", {"8.8.8.0/24"}, {}, 33, {}, {"floor /33 is not sane"}},
      {"floor too short", {"8.8.8.0/24"}, {}, 7, {}, {"floor /7 is not sane"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pol.ValidateCIDRs(c.cidrs, c.endpoints, c.floor, c.existing), c.want) << c.what;

  // A profile without a floor refuses every non-empty list.
  Policy broken = pol;
  // The call below passes 0, which falls back to the profile's floor; with that zeroed too, the
  // floor in force is /0.
  broken.Profile.egress_floor = 0;
  EXPECT_EQ(broken.ValidateCIDRs({"8.8.8.0/24"}, {}, 0, {}), V{"floor /0 is not sane"});
}

TEST(ValidateCatalogEntry, Problems) {
  const Policy pol = Shipped();
  // A bad key doesn't end the check, so the null entry is reported as well. With no object to look
  // into, no prefix problems follow.
  EXPECT_EQ(
      pol.ValidateCatalogEntry("Bank", std::nullopt, {}, {}),
      (V{"catalog key 'Bank' is not a lowercase slug", "catalog entry 'Bank' is not an object"}));
  // A vendor made only of blanks counts as missing, and the prefix problems come after those of
  // the entry itself.
  EXPECT_EQ(pol.ValidateCatalogEntry("bank", CatalogEntry{"vendor", "  ", {}}, {}, {}),
            (V{"catalog entry 'bank': vendor is required", "no CIDRs given"}));
  EXPECT_EQ(pol.ValidateCatalogEntry("bank", CatalogEntry{"site", "Bank", {"10.0.0.0/24"}},
                                     {"8.8.8.8"}, {}),
            (V{"catalog entry 'bank': kind must be 'vendor' (vendor destinations only)",
               "10.0.0.0/24: not a public address (private/loopback/link-local/multicast/"
               "reserved)"}));
  EXPECT_EQ(pol.ValidateCatalogEntry("bank", CatalogEntry{"vendor", "Bank", {"8.8.8.0/24"}},
                                     {"8.8.8.8:443"}, {{"own", "8.8.0.0/16"}}),
            (V{"8.8.8.0/24: contains infrastructure address 8.8.8.8",
               "8.8.8.0/24: overlaps existing own 8.8.0.0/16"}));
  EXPECT_TRUE(
      pol.ValidateCatalogEntry("bank", CatalogEntry{"vendor", "Bank", {"8.8.8.0/24"}}, {}, {})
          .empty());

  // The JSON form of an entry.
  CatalogEntry e;
  ASSERT_TRUE(json::Unmarshal(R"({"kind":"vendor","vendor":"V","cidrs":["1.1.1.0/24"]})", &e));
  EXPECT_EQ(e.cidrs, V{"1.1.1.0/24"});
}

TEST(ResolveRowCIDRs, OwnOrCatalog) {
  // An entry without prefixes and a null entry are both present under their keys, yet must be
  // refused just like a key that isn't there.
  Catalog catalog = {
      {"vendor", CatalogEntry{"vendor", "V", {"8.8.8.0/24", "9.9.9.0/24"}}},
      {"hollow", CatalogEntry{"vendor", "H", {}}},
      {"null", std::nullopt},
  };
  EXPECT_EQ(*ResolveRowCIDRs(catalog, "r", " vendor ", {}), (V{"8.8.8.0/24", "9.9.9.0/24"}));
  EXPECT_EQ(*ResolveRowCIDRs(catalog, "r", "", V{"1.1.1.0/24"}), V{"1.1.1.0/24"});
  // Elements are only turned into text at this stage: the number 7 comes back as "7", though it is
  // no prefix. Checking prefixes is left to ValidateCIDRs.
  EXPECT_EQ(*ResolveRowCIDRs(catalog, "r", "", *json::Parse(R"(["1.1.1.0/24", 7])")),
            (V{"1.1.1.0/24", "7"}));
  EXPECT_EQ(*ResolveRowCIDRs(catalog, "r", "", std::string(R"(["1.1.1.0/24"])")), V{"1.1.1.0/24"});

  // Carrying both sources is refused rather than letting one win, and the message shows both.
  EXPECT_EQ(MsgOf(ResolveRowCIDRs(catalog, "r", "vendor", V{"1.1.1.0/24"})),
            "row 'r' must carry exactly one of catalog_ref / cidrs (has ref='vendor', "
            "cidrs=['1.1.1.0/24'])");
  // A blank reference counts as none and is shown trimmed, so this row carries neither source.
  EXPECT_EQ(MsgOf(ResolveRowCIDRs(catalog, "r", "  ", std::monostate{})),
            "row 'r' must carry exactly one of catalog_ref / cidrs (has ref='', cidrs=[])");
  for (const char* ref : {"hollow", "null", "missing"})
    EXPECT_EQ(MsgOf(ResolveRowCIDRs(catalog, "r", ref, {})),
              std::string("'") + ref +
                  "' is not in the egress catalog. A Zizadi-Radudir adds it with `egress "
                  "catalog-add`, then re-run.");
}

TEST(ResolveVia, AnchorsToGateways) {
  V0Policy pol;
  // The fixture holds the awkward cases: an empty gateway name, a gateway shared by two sites, a
  // site without a name, and a site listed twice whose later entry has no gateways.
  pol.nat_sites = {{"b", "", {"g1", "", "g2"}},
                   {"a", "", {"g2", "g3"}},
                   {"", "", {"g9"}},
                   {"c", "", {"old"}},
                   {"c", "", {}}};
  // Site b gives g1 and g2 with its empty name dropped, a adds only g3 because g2 is already
  // there, and the second b adds nothing.
  EXPECT_EQ(*ResolveVia({"b", "a", "b"}, pol), (V{"g1", "g2", "g3"}));
  auto msg = [](const Result<V>& r) { return r ? std::string("no refusal") : r.error().text(); };
  EXPECT_EQ(msg(ResolveVia({}, pol)), "no anchor sites given");
  // The known sites are listed in sorted order, not policy order, with c once and the nameless
  // site left out.
  EXPECT_EQ(msg(ResolveVia({"a", "z"}, pol)),
            "anchor site 'z' is not in this client's policy nat_sites (known: ['a', 'b', 'c'])");
  EXPECT_EQ(msg(ResolveVia({"z"}, V0Policy{})),
            "anchor site 'z' is not in this client's policy nat_sites (known: none)");
  // The later entry for c replaces the earlier one, so "old" isn't used.
  EXPECT_EQ(msg(ResolveVia({"c"}, pol)),
            "anchor site 'c' has no gateways recorded in its nat_sites entry");
  EXPECT_NE(As<Refusal>(ResolveVia({}, pol).error()), nullptr);
}

TEST(BuildProjectionEntry, OnlyRenderingStatuses) {
  const Policy pol = Shipped();
  Result<render::profile::EgressEntry> e =
      pol.BuildProjectionEntry("bank", {"8.8.8.0/24"}, "arming", {"s1"}, {"g1"}, {});
  ASSERT_TRUE(e);
  EXPECT_EQ(*e,
            (render::profile::EgressEntry{"bank", {"8.8.8.0/24"}, "arming", {"s1"}, {"g1"}, {}}));
  // Comparing the JSON as text fixes the member order and requires an empty device_scope to appear
  // as [] rather than be dropped.
  EXPECT_EQ(json::Marshal(*e),
            R"({"name":"bank","cidrs":["8.8.8.0/24"],"status":"arming","anchor_sites":["s1"],)"
            R"("via":["g1"],"device_scope":[]})");

  // The status alone causes this refusal; the empty lists beside it aren't mentioned in the
  // message.
  Result<render::profile::EgressEntry> no =
      pol.BuildProjectionEntry("bank", {}, "declared", {}, {}, {});
  ASSERT_FALSE(no);
  EXPECT_EQ(no.error().text(),
            "status 'declared' does not render (projected statuses: ('arming', 'active'))");
  ASSERT_NE(As<Refusal>(no.error()), nullptr);
}

}  // namespace
}  // namespace korvel::policy::egress
