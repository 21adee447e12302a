/*
 * Tests the setting readers and rank helpers on hand-made maps without a database, and
 * OrgDiscoverable through the org fixture with seeded orgs. Values in the maps are JSON texts, as
 * the stored settings are.
 */
#include "core/org/settings.h"

#include <gtest/gtest.h>

#include "base/test_ids.h"
#include "core/org/test_org_fixture.h"

namespace korvel::core {
namespace {

using testing::OrgFixture;

class SettingsTest : public OrgFixture {};

// The pure readers and ranks.
TEST(SettingsReaders, FallbacksAndRanks) {
  // One entry per case: a valid and a negative duration, a positive integer, zero, a number in
  // quotes and a fraction.
  SettingsMap m = {
      {"a", "\"90m\""}, {"b", "\"-5m\""},        {"c", "12"}, {"d", "0"}, {"e", "\"12\""},
      {"f", "3.5"},     {"discoverable", "true"}};
  const Duration fb = std::chrono::minutes(7);
  EXPECT_EQ(SettingDuration(m, "a", fb), std::chrono::minutes(90));
  EXPECT_EQ(SettingDuration(m, "b", fb), -std::chrono::minutes(5));
  EXPECT_EQ(SettingDuration(m, "c", fb), fb);
  EXPECT_EQ(SettingDuration(m, "missing", fb), fb);
  EXPECT_EQ(SettingInt(m, "c", 3), 12);
  EXPECT_EQ(SettingInt(m, "d", 3), 3);
  EXPECT_EQ(SettingInt(m, "e", 3), 3);
  EXPECT_EQ(SettingInt(m, "f", 3), 3);
  EXPECT_TRUE(Discoverable({}, 1));
  EXPECT_FALSE(Discoverable({}, 2));
  EXPECT_TRUE(Discoverable(m, 2));
  // A JSON text isn't a boolean, so it counts as not discoverable.
  EXPECT_FALSE(Discoverable({{"discoverable", "\"yes\""}}, 2));
  EXPECT_EQ(RoleRank(Role::kOwner), 5);
  EXPECT_FALSE(ParseEnum<Role>("operator"));  // outside the org roles: no rank at all
  EXPECT_EQ(BrowserLevel("admin"), 2);
  EXPECT_TRUE(HoldsRole({Role::kViewer, Role::kAdmin}, Role::kTech));
  EXPECT_FALSE(HoldsRole({Role::kRequester}, Role::kTech));
  EXPECT_FALSE(HoldsRole({}, Role::kViewer));
  EXPECT_TRUE(OwnerOnlySetting("require_sso"));
  EXPECT_FALSE(OwnerOnlySetting("reaper"));
}

// The only org of an instance is discoverable whatever its setting.
TEST_F(SettingsTest, OrgDiscoverableCountsTheInstance) {
  OrgID org = SeedOrg();
  auto only = OrgDiscoverable(core, ctx, org);
  ASSERT_TRUE(only) << only.error().text();
  int64_t orgs = Count("FROM org_handles");
  // Compared with the counted rows, so the test doesn't assume that the seeded org is alone.
  EXPECT_EQ(*only, orgs == 1);
  // Now at least two orgs exist, so the setting decides.
  SeedOrg();
  auto two = OrgDiscoverable(core, ctx, org);
  ASSERT_TRUE(two);
  EXPECT_FALSE(*two);
}

}  // namespace
}  // namespace korvel::core
