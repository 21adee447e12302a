// The groups query file against the migrated schema, as the control role:
// the naming rule and its legacy exception, writes that report 0 for an
// unlisted tag, and the delete lock.
#include "store/db/groups.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/test_ids.h"
#include "store/db/models_orgs.h"
#include "store/db/net_testing.h"

namespace korvel::store::db::nettest {
namespace {

// Runs the group queries against a real schema, each test in an org of its own made by NewOrg.
// Successful writes made through AttemptInOrg or InOrg stay in place for later steps of the same
// test, which count on them. Checks are made on SQLSTATE codes, affected-row counts and rows read
// back.
class GroupsQueriesTest : public NetQueryTest {};

TEST_F(GroupsQueriesTest, NamesFollowTheRuleUnlessSeededAsLegacy) {
  std::string org = NewOrg();
  const OrgID o = ParsedOrg(org);
  // The cases run in order and depend on it: the last "ops" is refused as a duplicate (23505)
  // because the first was kept. A legacy mark lets "Front Desk" pass, but not an empty name
  // (23514).
  struct Case {
    std::string name;
    bool legacy;
    std::string sqlstate;
  } cases[] = {
      {"ops", false, ""},         {"Front Desk", true, ""}, {"Front Desk 2", false, "23514"},
      {"9lives", false, "23514"}, {"", true, "23514"},      {"ops", false, "23505"},
  };
  for (const Case& c : cases) {
    // PostgreSQL refuses further statements in a transaction after an error, so each case gets its
    // own attempt.
    Status st = AttemptInOrg(org, [&](Tx& tx) {
      return InsertGroupRow(ctx, tx, {o, c.name, "", false, c.legacy, {"devices"}, "user:u"});
    });
    EXPECT_EQ(SqlState(st), c.sqlstate) << '"' << c.name << "\": " << Text(st);
  }
  // Of six cases two were stored, "ops" and "Front Desk"; -1 would mean that the count itself
  // failed.
  InOrg(org, [&](Tx& tx) {
    EXPECT_EQ(CountGroupRows(ctx, tx, ParsedOrg(org)).value_or(-1), 2);
    Result<std::vector<Group>> rows = ListGroupRows(ctx, tx, ParsedOrg(org));
    ASSERT_TRUE(rows) << Text(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].name, "Front Desk");
    EXPECT_EQ((*rows)[0].seeded_from, std::vector<std::string>{"devices"});
  });
}

TEST_F(GroupsQueriesTest, WritesToAnUnlistedTagChangeNothing) {
  std::string org = NewOrg();
  const OrgID o = ParsedOrg(org);
  // A failed ASSERT leaves just this lambda, so the final count below still runs.
  InOrg(org, [&](Tx& tx) {
    Result<std::vector<Group>> none = ListGroupRows(ctx, tx, ParsedOrg(org));
    ASSERT_TRUE(none) << Text(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(SetGroupTechs(ctx, tx, {o, "ghost", true}).value_or(-1), 0);
    EXPECT_EQ(SetGroupDescription(ctx, tx, {o, "ghost", "x"}).value_or(-1), 0);
    EXPECT_EQ(DeleteGroupRow(ctx, tx, {ParsedOrg(org), "ghost"}).value_or(-1), 0);
    EXPECT_TRUE(NoRows(GetGroupRow(ctx, tx, {ParsedOrg(org), "ghost"})));
    EXPECT_TRUE(NoRows(LockGroupRowForDelete(ctx, tx, {ParsedOrg(org), "ghost"})));
    ASSERT_TRUE(InsertGroupRow(ctx, tx, {o, "ops", "", false, false, {}, "user:u"}));
    EXPECT_EQ(SetGroupTechs(ctx, tx, {o, "ops", true}).value_or(-1), 1);
    EXPECT_EQ(SetGroupDescription(ctx, tx, {o, "ops", "Operations"}).value_or(-1), 1);
    Result<Group> g = GetGroupRow(ctx, tx, {ParsedOrg(org), "ops"});
    ASSERT_TRUE(g) << Text(g);
    EXPECT_TRUE(g->techs_may_apply);
    EXPECT_EQ(g->description, "Operations");
    Result<Group> locked = LockGroupRowForDelete(ctx, tx, {ParsedOrg(org), "ops"});
    ASSERT_TRUE(locked) << Text(locked);
    EXPECT_EQ(DeleteGroupRow(ctx, tx, {ParsedOrg(org), "ops"}).value_or(-1), 1);
  });
  // Value gives text, hence "0"; "ops" was inserted and deleted above, and the "ghost" writes
  // added no row.
  EXPECT_EQ(Value(fmt::format("SELECT count(*) FROM groups WHERE org_id = '{}'", org)), "0");
}

}  // namespace
}  // namespace korvel::store::db::nettest
