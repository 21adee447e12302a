/*
 * Checks that InitFleet fills a default port slot but keeps a port already set, and that a
 * tech_mintable write reaches the groups table. The database test compares both the
 * techs_may_apply switches and the stored setting, since the two must agree.
 */
#include "core/fleet/init_fleet.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/core.h"
#include "core/netpolicy/groups_verbs.h"
#include "core/netpolicy/test_groups_fixture.h"
#include "core/org/settings.h"
#include "core/ports/fleet.h"
#include "store/store.h"

namespace korvel::core {
namespace {

using testing::Err;

TEST(InitFleet, InstallsThePortAndKeepsOneSet) {
  Core c;
  InitFleet(c);
  EXPECT_NE(c.Fleet, ports::NoFleet());
  auto own = std::make_shared<const ports::Fleet>();
  c.Fleet = own;
  InitFleet(c);
  EXPECT_EQ(c.Fleet, own);
}

class InitFleetSettings : public testing::GroupsFixture {
 protected:
  // Sorted by name, so expected values don't depend on insertion order; coalesce turns the NULL
  // that string_agg gives for no rows into an empty string.
  std::string Techs(const std::string& org) {
    return Value(fmt::format(
        "SELECT coalesce(string_agg(name, ',' ORDER BY name), '') FROM groups WHERE org_id = '{}' "
        "AND techs_may_apply",
        org));
  }
};

// The org setting write goes through the fleet port: the rows' switches follow
// the list, and the stored setting is the canonical list.
TEST_F(InitFleetSettings, TechMintableSettingWrite) {
  std::string org = SeedOrg();
  for (std::string n : {"b", "a", "c"}) SeedGroup(org, n, n == "c");
  SeedGroup(org, "shared");
  SeedEgress(org, "exit", "active", R"({"ips":[],"groups":["shared"]})");
  InitFleet(core);

  // The list arrives unsorted and names a twice; the switches and the stored value must come out
  // sorted, without the duplicate, and with c off.
  ASSERT_TRUE(SetOrgSetting(core, ctx, org, "tech_mintable", "user:u1", R"(["b","a","a"])"));
  EXPECT_EQ(Techs(org), "a,b");
  EXPECT_EQ(Setting(org, "tech_mintable"), R"(["a", "b"])");

  struct Case {
    std::string value, want;
  } cases[] = {
      {R"({"a":1})", "refused by policy: tech_mintable is a JSON list of group names"},
      {R"(["a","relay"])", "refused by policy: relay is a built-in tag: Techs never apply it"},
      {R"(["a","bb"])",
       "refused by policy: org.set tech_mintable: the tag bb isn't on the org's list (did you "
       "mean b?): an Admin adds it with `korvel group create --name bb`"},
      {R"(["c","shared"])",
       "refused by policy: the egress scope of exit names the tag shared, so it is the Admin's: "
       "Techs may not apply it (decision 444)"},
  };
  // These call applyTechMintable directly, one transaction per case. Two of the lists open with an
  // acceptable group, so a partial write would show in the check after the loop.
  for (const Case& c : cases) {
    Status st = core.DB->InOrg(
        ctx, org, [&](store::Tx& tx) { return applyTechMintable(ctx, tx, c.value, Clock(core)); });
    EXPECT_EQ(Err(st), c.want) << c.value;
  }
  EXPECT_EQ(Techs(org), "a,b");  // each refusal rolled back whole

  // JSON null counts as an empty list: the switches go off and the setting is stored as [], not as
  // null.
  ASSERT_TRUE(core.DB->InOrg(
      ctx, org, [&](store::Tx& tx) { return applyTechMintable(ctx, tx, "null", Clock(core)); }));
  EXPECT_EQ(Techs(org), "");
  EXPECT_EQ(Setting(org, "tech_mintable"), "[]");
}

}  // namespace
}  // namespace korvel::core
