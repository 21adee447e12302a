/*
 * Pins the limits and exact refusal texts of small org helpers: icon names, profile ports, the
 * filter for system tags and the cap on tags in use. The first three are called on plain values;
 * the cap runs against a seeded org in the database.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/json.h"
#include "core/org/netcheck.h"
#include "core/org/tags.h"
#include "core/org/test_org_fixture.h"
#include "core/service/errors.h"
#include "store/store.h"

namespace korvel::core {
namespace {

TEST(NatIcon, GlyphNames) {
  EXPECT_EQ(*natIcon(""), "");
  EXPECT_EQ(*natIcon("printer"), "printer");
  // One letter and 31 more make 32 characters, the longest name allowed; the same name with 32
  // more is 33 and is refused below.
  EXPECT_EQ(*natIcon("a" + std::string(31, 'b')), "a" + std::string(31, 'b'));
  for (const std::string& bad :
       std::vector<std::string>{"Printer", "1scale", "a" + std::string(32, 'b'), "no space"}) {
    auto r = natIcon(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(),
              "refused by policy: icon \"" + bad +
                  "\": a glyph name such as printer or scale (lower-case letters, digits and -, at "
                  "most 32)");
  }
}

TEST(ValidProfilePorts, NumbersAndRanges) {
  auto ports = [](std::string_view js) { return json::Parse(js)->as_array(); };
  // Both ends of the range pass, and so does 22.0: a JSON double is taken when it has no fraction,
  // while 1.5 is refused below.
  EXPECT_TRUE(validProfilePorts(ports(R"([1, 443, 65535, "8000-8100", 22.0])")));
  EXPECT_TRUE(validProfilePorts(ports("[]")));
  struct Case {
    std::string list, shown;
  };
  // A range needs its low end below its high end, so "100-100" is refused just like the reversed
  // "200-100".
  for (const Case& tc : std::vector<Case>{{"[0]", "0"},
                                          {"[65536]", "65536"},
                                          {R"(["100-100"])", "100-100"},
                                          {R"(["200-100"])", "200-100"},
                                          {R"(["tcp/22"])", "tcp/22"},
                                          {"[1.5]", "1.5"},
                                          {"[true]", "true"}}) {
    Status st = validProfilePorts(ports(tc.list));
    ASSERT_FALSE(st) << tc.list;
    EXPECT_EQ(st.error().text(),
              "refused by policy: port " + tc.shown +
                  ": a profile's ports are numbers or lo-hi ranges, 1-65535 (no protocol: the rule "
                  "using the profile sets it)");
  }
}

TEST(TagsOf, DropsSystemNames) {
  // The name with the system prefix goes, and the others keep their order.
  EXPECT_EQ(TagsOf({"web", "korvel:edge", "db"}), (std::vector<std::string>{"web", "db"}));
  EXPECT_TRUE(TagsOf({}).empty());
}

using HelpersTest = testing::OrgFixture;

// 500 tag rows pass (499 and the "users" tag the seed adds for an org that
// never set tech_mintable) and write tech_mintable from the flags; 501 are
// refused.
TEST_F(HelpersTest, ListTagsInUseCap) {
  OrgID org = SeedOrg();
  // The flag is true for g1 and g2 alone among the 499, so the setting written later can be told
  // from a list of every tag.
  Sql(
      fmt::format("INSERT INTO groups (org_id, name, techs_may_apply, created_by) SELECT '{}', 'g' "
                  "|| i, i <= 2, "
                  "'system:test' FROM generate_series(1, 499) i",
                  org));
  Status ok = core.DB->InOrg(ctx, org, [&](store::Tx& tx) { return ListTagsInUse(ctx, tx); });
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(Count(fmt::format("FROM groups WHERE org_id = '{}'", org)), 500);
  std::string mintable = Value(fmt::format(
      "SELECT value::text FROM org_settings WHERE org_id = '{}' AND key = 'tech_mintable'", org));
  // The database builds the expected list in name order, so the stored setting must match it in
  // content, order and spacing.
  EXPECT_EQ(mintable, Value(fmt::format("SELECT jsonb_agg(name ORDER BY name) FROM groups WHERE "
                                        "org_id = '{}' AND techs_may_apply",
                                        org)));
  EXPECT_TRUE(mintable.starts_with("[\"g1\", \"g2\"")) << mintable;
  // One row past the full 500, so the refusal names 501 and shows that the cap itself is still
  // allowed.
  Sql(fmt::format(
      "INSERT INTO groups (org_id, name, created_by) VALUES ('{}', 'g501', 'system:test')", org));
  Status over = core.DB->InOrg(ctx, org, [&](store::Tx& tx) { return ListTagsInUse(ctx, tx); });
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(),
            "refused by policy: the import would list 501 tags, over the org's cap of 500");
}

}  // namespace
}  // namespace korvel::core
