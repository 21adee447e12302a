/*
 * Seeds grant rows and checks that LiveGrants counts the active, unexpired ones from either side,
 * grantor or grantee, and gives 0 for an org without grants.
 */
#include "core/netpolicy/grants_live.h"

#include <gtest/gtest.h>

#include "base/grant_state.h"
#include "base/test_ids.h"
#include "core/netpolicy/test_netpolicy_fixture.h"

namespace korvel::core {
namespace {

using testing::Err;

class GrantsLiveTest : public testing::PolicyRowsFixture {};

TEST_F(GrantsLiveTest, CountsActiveUnexpired) {
  OrgID org = SeedOrg();
  auto n = LiveGrants(core, ctx, org);
  ASSERT_TRUE(n) << Err(n);
  EXPECT_EQ(*n, 0);
  SeedGrant(org, {.role = "grantor", .resources = "{}", .state = GrantState::kActive});
  SeedGrant(org, {.role = "grantee", .resources = "{}", .state = GrantState::kActive});
  SeedGrant(org, {.role = "grantor", .resources = "{}", .state = GrantState::kOffered});
  // not_after is passed as an SQL expression one minute in the past. Of the four rows the offered
  // one and this one drop out, which leaves 2.
  SeedGrant(org,
            {.role = "grantor", .resources = "{}", .not_after = "now() - interval '1 minute'"});
  n = LiveGrants(core, ctx, org);
  ASSERT_TRUE(n) << Err(n);
  EXPECT_EQ(*n, 2);
}

}  // namespace
}  // namespace korvel::core
