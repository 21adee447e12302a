/*
 * Seeds one org and asks for its overview once per kind of caller, to show that only the needs map
 * changes with the role while device and convergence counts stay the same.
 */
#include "core/fleet/overview.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/test_ids.h"
#include "core/fleet/test_health_fixture.h"

namespace korvel::core {
namespace {

class OverviewTest : public testing::HealthFixture {};

// What each caller sees in the overview (the convergence sums are the
// drift report's: drift_test.cc).
TEST_F(OverviewTest, OrgOverviewByRole) {
  OrgID org = SeedOrg();
  std::string d = SeedDevice(org, "gw", "gateway");
  Trust(org, 1, now - H(1));
  std::string lap = SeedDevice(org, "lap");
  SetHave(ParsedDevice(lap), R"({"trust":1})");
  Seen(ParsedDevice(lap), now - Min(1));
  SeedDevice(org, "srv");
  // Turned pending only after seeding, the gateway feeds three expectations at once: one pending
  // status, one device approval, and still one edge device.
  Sql(fmt::format("UPDATE devices SET status = 'pending' WHERE id = '{}'", d));
  // One approval of each sort: the anchor-use one is for Owners alone, the tech-device one for
  // Admins and up. Both expire in an hour, well after the test.
  Sql(fmt::format(
      "INSERT INTO approvals (id, org_id, kind, subject, requested_by, expires_at) VALUES "
      "('apr_a{0}', '{0}', 'anchor-use', '{{}}', 'user:o', now() + interval '1 hour'),"
      "('apr_t{0}', '{0}', 'tech-device', '{{}}', 'user:o', now() + interval '1 hour')",
      org));
  struct Case {
    std::vector<Role> roles;
    bool op;
    std::map<std::string, int64_t> needs;
  };
  // Each role adds to the one before it. The last caller holds no role and passes as operator, so
  // it must see what the Owner sees.
  const std::vector<Case> cases = {
      {{Role::kViewer}, false, {}},
      {{Role::kTech}, false, {{"device_approvals", 1}}},
      {{Role::kAdmin}, false, {{"device_approvals", 1}, {"tech_requests", 1}}},
      {{Role::kOwner},
       false,
       {{"device_approvals", 1}, {"owner_approvals", 1}, {"tech_requests", 1}}},
      {{}, true, {{"device_approvals", 1}, {"owner_approvals", 1}, {"tech_requests", 1}}},
  };
  for (const Case& tc : cases) {
    auto ov = OrgOverview(core, ctx, org, tc.roles, tc.op);
    ASSERT_TRUE(ov) << ov.error().text();
    // Whole maps are compared, so a key the role shouldn't see fails the test even with a count of
    // 0.
    EXPECT_EQ(ov->needs, tc.needs) << (tc.roles.empty() ? "operator" : Text(tc.roles[0]));
    EXPECT_EQ(ov->devices.by_status,
              (std::map<std::string, int64_t>{{"active", 2}, {"pending", 1}}));
    EXPECT_EQ(ov->devices.edge, 1);
    // The laptop holds the current trust epoch, the server has reported
    // nothing yet; the pending gateway isn't counted.
    EXPECT_EQ(ov->convergence.converged, 1);
    EXPECT_EQ(ov->convergence.drifting, 0);
    EXPECT_EQ(ov->convergence.unknown, 1);
    EXPECT_EQ(ov->convergence.stragglers, 0);
  }
}

}  // namespace
}  // namespace korvel::core
