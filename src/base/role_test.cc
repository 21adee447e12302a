#include "base/role.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

#include "base/verb_role.h"

namespace korvel {
namespace {

// The ranks, highest first as the roles are declared, and what each covers:
// a role has the rights of every role at or below it and of none above.
TEST(Role, RanksAndCovers) {
  struct Case {
    Role role;
    int rank;
    std::vector<Role> covers;
  } cases[] = {
      {Role::kOwner, 5, {Role::kOwner, Role::kAdmin, Role::kTech, Role::kRequester, Role::kViewer}},
      {Role::kAdmin, 4, {Role::kAdmin, Role::kTech, Role::kRequester, Role::kViewer}},
      {Role::kTech, 3, {Role::kTech, Role::kRequester, Role::kViewer}},
      {Role::kRequester, 2, {Role::kRequester, Role::kViewer}},
      {Role::kViewer, 1, {Role::kViewer}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Text(c.role));
    EXPECT_EQ(RoleRank(c.role), c.rank);
    for (Role want : {Role::kOwner, Role::kAdmin, Role::kTech, Role::kRequester, Role::kViewer}) {
      const bool covered = std::ranges::find(c.covers, want) != c.covers.end();
      EXPECT_EQ(Covers(c.role, want), covered) << Text(want);
      EXPECT_EQ(HoldsRole({c.role}, want), covered) << Text(want);
    }
  }
}

// A set of roles holds a role when any one of them covers it; no roles hold
// none.
TEST(Role, HoldsRoleOverSets) {
  struct Case {
    std::vector<Role> roles;
    Role want;
    bool holds;
  } cases[] = {
      {{Role::kViewer, Role::kAdmin}, Role::kTech, true},
      {{Role::kRequester}, Role::kTech, false},
      {{Role::kViewer, Role::kRequester}, Role::kRequester, true},
      {{Role::kTech, Role::kViewer}, Role::kAdmin, false},
      {{}, Role::kViewer, false},
  };
  for (const Case& c : cases) EXPECT_EQ(HoldsRole(c.roles, c.want), c.holds) << Text(c.want);
}

// A text reads as a role only when it is one's stored text exactly: the
// operator, another case, a blank or a near miss name no role, and the
// parse refuses them as the enum's error.
TEST(Role, TextsOfNoRoleFindNone) {
  for (std::string_view text : {"operator", "Owner", "", " admin", "admins", "user"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(FindEnum<Role>(text), std::nullopt);
    Result<Role> r = ParseEnum<Role>(text);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), kErrUnknownRole));
  }
  EXPECT_EQ(FindEnum<Role>("requester"), Role::kRequester);
}

// A verb's role names the org role of its own text, which the dispatcher
// then ranks; the operator's verbs name none, so no org role passes them.
TEST(Role, VerbRoleNamesTheOrgRoleOfItsText) {
  for (VerbRole v : {VerbRole::kOwner, VerbRole::kAdmin, VerbRole::kTech, VerbRole::kRequester,
                     VerbRole::kViewer}) {
    SCOPED_TRACE(Text(v));
    ASSERT_EQ(OrgRoleOf(v), FindEnum<Role>(Text(v)));
    EXPECT_TRUE(OrgRoleOf(v).has_value());
  }
  EXPECT_EQ(OrgRoleOf(VerbRole::kOperator), std::nullopt);
}

}  // namespace
}  // namespace korvel
