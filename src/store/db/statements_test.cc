// Every statement of the query set is checked by the server against the
// migrated schema: a PREPARE that fails names the statement and the reason.
#include "store/db/statements.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/context.h"
#include "store/conn.h"
#include "store/testing/fixture.h"

namespace korvel::store::db {
namespace {

class StatementsTest : public testing::DatabaseTest {};

TEST_F(StatementsTest, EveryStatementHasItsHeaderAndAUniqueName) {
  std::set<std::string_view> names;
  for (const NamedStatement& s : AllStatements()) {
    EXPECT_TRUE(names.insert(s.name).second) << "two statements named " << s.name;
    std::string head = "-- name: " + std::string(s.name) + " :";
    EXPECT_TRUE(s.text.starts_with(head)) << s.name << " does not begin with its header line";
    EXPECT_TRUE(s.text.ends_with("\n")) << s.name << " has no closing newline";
  }
}

TEST_F(StatementsTest, EveryStatementPreparesAgainstTheSchema) {
  KORVEL_REQUIRE_PG();
  Context ctx = Context::Background();
  // As the schema's owner: PREPARE checks names and types, not grants.
  auto conn = Conn::Connect(ctx, db().migrate_url);
  ASSERT_TRUE(conn.has_value()) << conn.error().text();
  int i = 0;
  for (const NamedStatement& s : AllStatements()) {
    Status st = (*conn)->Prepare(ctx, "s" + std::to_string(i++), s.text);
    EXPECT_TRUE(st.has_value()) << s.name << ": " << st.error().text();
  }
}

}  // namespace
}  // namespace korvel::store::db
