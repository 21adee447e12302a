/*
 * Tests how stored org settings become tech-mint limits, and when a technician's home org vouches
 * for a device key. Both groups seed rows into a real database and compare what the signer's
 * functions return. The case tables make a new org for each row, so no setting or device carries
 * over from one case to the next.
 */
#include "signer/tech/tech_policy.h"

#include <gtest/gtest.h>

#include "signer/tech/home_tech_device.h"
#include "signer/tech/tech_testing.h"

namespace korvel::signer {
namespace {

using namespace std::chrono_literals;

class TechPolicyTest : public testing::TechFixture {
 protected:
  // Runs techPolicy inside a transaction of the org and hands the result out through the captured
  // p.
  TechPolicy policyOf(const OrgID& org) {
    TechPolicy p;
    SignerInOrg(org, [&](store::Tx& tx) { p = techPolicy(ctx, tx, org); });
    return p;
  }
};

TEST_F(TechPolicyTest, LimitsFollowPostureCeilingsAndCaps) {
  struct Case {
    const char* name;
    // Values are raw JSON text, so a string carries its own quotes: "strict" is stored with them,
    // while 7 and true are stored as a number and a boolean.
    std::vector<std::pair<std::string, std::string>> stored;
    // In the order SelfServe, Max, Per24h. Limits affect each other: a stored SelfServe of 12 h
    // meets its 10 h ceiling and then a 6 h Max, giving 6 h; an unreadable Max falls back to 4 h
    // and pulls the default 10 h SelfServe down with it.
    TechPolicy want;
  } cases[] = {
      {"nothing stored", {}, {10h, 10h, 30}},
      {"strict posture", {{"security_posture", R"("strict")"}}, {4h, 10h, 3}},
      {"relaxed posture", {{"security_posture", R"("relaxed")"}}, {10h, 10h, 30}},
      {"unknown posture counts as strict", {{"security_posture", R"("lax")"}}, {4h, 10h, 3}},
      {"posture not a string counts as strict", {{"security_posture", "7"}}, {4h, 10h, 3}},
      {"selfserve past its ceiling, then capped at max",
       {{"tech_selfserve_lifetime", R"("12h")"}, {"tech_lifetime_max", R"("6h")"}},
       {6h, 6h, 30}},
      {"max past its ceiling", {{"tech_lifetime_max", R"("12h")"}}, {10h, 10h, 30}},
      {"selfserve below max", {{"tech_selfserve_lifetime", R"("2h")"}}, {2h, 10h, 30}},
      {"zero selfserve doesn't read: the fallback",
       {{"tech_selfserve_lifetime", R"("0h")"}},
       {4h, 10h, 30}},
      {"unreadable selfserve is the fallback",
       {{"tech_selfserve_lifetime", R"("soon")"}},
       {4h, 10h, 30}},
      {"unreadable max is the fallback", {{"tech_lifetime_max", "true"}}, {4h, 4h, 30}},
      {"no mints without approval", {{"tech_mints_per_24h", "0"}}, {10h, 10h, 0}},
      {"mints past the ceiling", {{"tech_mints_per_24h", "500"}}, {10h, 10h, 100}},
      {"unreadable mints is the fallback", {{"tech_mints_per_24h", R"("many")"}}, {10h, 10h, 0}},
      {"a stored value beats the strict preset",
       {{"security_posture", R"("strict")"}, {"tech_mints_per_24h", "12"}},
       {4h, 10h, 12}},
  };
  for (const Case& c : cases) {
    OrgID org = SeedOrg();
    // A case with no pairs seeds nothing and so shows the standard posture's values.
    for (const auto& [k, v] : c.stored) SeedSetting(org, k, v);
    TechPolicy got = policyOf(org);
    EXPECT_EQ(got.SelfServe, c.want.SelfServe) << c.name;
    EXPECT_EQ(got.Max, c.want.Max) << c.name;
    EXPECT_EQ(got.Per24h, c.want.Per24h) << c.name;
  }
}

TEST_F(TechPolicyTest, OrgSettingOutsideTheSecurityGroupAndUnknownKeys) {
  OrgID org = SeedOrg();
  SeedSetting(org, "no_such_setting", R"({"a": 1})");
  SignerInOrg(org, [&](store::Tx& tx) {
    // A key the registry does not hold: the stored value unchanged.
    EXPECT_EQ(orgSetting(ctx, tx, org, "no_such_setting"), R"({"a": 1})");
    // Neither stored nor registered, so there is no value and no error.
    EXPECT_EQ(orgSetting(ctx, tx, org, "also_unknown"), std::nullopt);
    // A security setting with no posture preset, not stored: nothing.
    EXPECT_EQ(orgSetting(ctx, tx, org, "oidc_max_auth_age"), std::nullopt);
    // Nothing is stored for this key either, but the standard posture has a preset for it,
    // returned as JSON text.
    EXPECT_EQ(orgSetting(ctx, tx, org, "tech_mints_per_24h"), "30");
  });
}

class HomeTechDeviceTest : public testing::TechFixture {};

// The answer is the home org's id when the device is approved there and an empty string otherwise.
// Not being approved is a successful result, which is why every case first asserts that r holds a
// value.
TEST_F(HomeTechDeviceTest, ApprovedOnlyInAnActiveHomeWithAnUnblockedKey) {
  const OrgID org = SeedOrg();
  const std::string user = NewUser();
  // No home, an empty one, or this org: not approved, without any read.
  Service no_db;
  for (std::optional<std::string> home :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional(org.Text())}) {
    auto r = homeTechDevice(no_db, ctx, org, "kx", user, home);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, "");
  }
  // Each row after the first changes one fact of the approved row, so a wrong answer points at the
  // one condition that was missed.
  struct Case {
    const char* name;
    const char* org_status;
    const char* device_status;  // none: no row
    bool blocked, retired;
    bool approved;
  } cases[] = {
      {"approved", "active", "approved", false, false, true},
      {"pending", "active", "pending", false, false, false},
      {"no device row", "active", nullptr, false, false, false},
      {"suspended home", "suspended", "approved", false, false, false},
      {"blocked for tech connect", "active", "approved", true, false, false},
      {"released", "active", "approved", false, true, false},
  };
  for (const Case& c : cases) {
    // The home and the key are new for each case, while the acting org and the user stay the same;
    // a block or retirement from an earlier row can't affect a later one.
    OrgID home = SeedOrg();
    std::string kid = NewKey();
    Sql(fmt::format("UPDATE orgs SET status = '{}' WHERE id = '{}'", c.org_status, home));
    // A null status leaves the device row out altogether, which differs from a row that is
    // pending.
    if (c.device_status)
      Sql(fmt::format(
          "INSERT INTO tech_devices (org_id, kid, user_id, status) VALUES ('{}', '{}', '{}', '{}')",
          home, kid, user, c.device_status));
    if (c.blocked)
      Sql(fmt::format(
          "INSERT INTO tech_device_blocks (org_id, kid, blocked_by) VALUES ('{}', '{}', 'x')", home,
          kid));
    // The device row stays approved here; the retired key alone must be enough to withdraw the
    // approval.
    if (c.retired)
      Sql(
          fmt::format("INSERT INTO retired_keys (org_id, kid, device_id, retired_by) VALUES "
                      "('{}', '{}', 'dev_1', 'x')",
                      home, kid));
    auto r = homeTechDevice(svc, ctx, org, kid, user, home.Text());
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(*r, c.approved ? home.Text() : "") << c.name;
  }
  // A home org this database does not hold is not approved either.
  auto gone = homeTechDevice(svc, ctx, org, NewKey(), user, std::string("org_elsewhere"));
  ASSERT_TRUE(gone) << gone.error().text();
  // An unknown home reads like an unapproved device, not like a failed lookup.
  EXPECT_EQ(*gone, "");
}

}  // namespace
}  // namespace korvel::signer
