#include "core/identity/actor_role.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"

namespace korvel::core {
namespace {

// A carried standing from the text a caller's record holds, and what the
// guards read from it: the operator stands outside the ranks (rank 0) yet
// acts as an Owner and an Admin do; a text of no role is a caller with none.
TEST(CallerRole, FromTextAndWhatTheGuardsRead) {
  struct Case {
    std::string_view text;
    bool op;
    std::optional<Role> role;
    int rank;
    bool owner_or_operator;
    bool admin_or_above;
  } cases[] = {
      {"operator", true, std::nullopt, 0, true, true},
      {"owner", false, Role::kOwner, 5, true, true},
      {"admin", false, Role::kAdmin, 4, false, true},
      {"tech", false, Role::kTech, 3, false, false},
      {"requester", false, Role::kRequester, 2, false, false},
      {"viewer", false, Role::kViewer, 1, false, false},
      {"", false, std::nullopt, 0, false, false},
      {"Owner", false, std::nullopt, 0, false, false},
      {"operator:local", false, std::nullopt, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const CallerRole r = CallerRoleOf(c.text);
    EXPECT_EQ(r.op, c.op);
    EXPECT_EQ(r.role, c.role);
    EXPECT_EQ(r.Rank(), c.rank);
    EXPECT_EQ(r.OwnerOrOperator(), c.owner_or_operator);
    EXPECT_EQ(r.AdminOrAbove(), c.admin_or_above);
    // What a record carries reads back the same; a text of no role as "".
    EXPECT_EQ(r.Name(), c.op || c.role ? std::string(c.text) : "");
    EXPECT_EQ(r.Is(Role::kOwner), c.role == Role::kOwner);
  }
}

// A context carries the standing it was given; one without carries none.
TEST(CallerRole, CarriedInTheContext) {
  const Context bare = Context::Background();
  EXPECT_EQ(ActorRole(bare), nullptr);
  const Context as_tech = WithActorRole(bare, CallerRole{.role = Role::kTech});
  ASSERT_NE(ActorRole(as_tech), nullptr);
  EXPECT_EQ(*ActorRole(as_tech), CallerRole{.role = Role::kTech});
  const Context as_op = WithActorRole(as_tech, "operator");
  ASSERT_NE(ActorRole(as_op), nullptr);
  EXPECT_TRUE(ActorRole(as_op)->op);
}

}  // namespace
}  // namespace korvel::core
