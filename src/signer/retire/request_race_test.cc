// The deletion record is started only over nothing or over a cancelled
// record: one that another signer process put in place meanwhile stands.
#include <gtest/gtest.h>

#include "base/test_ids.h"
#include "store/db/query_testing.h"
#include "store/db/retire_ops.h"

namespace korvel::signer {
namespace {

namespace db = store::db;

class RequestRaceTest : public db::qtest::QueryFixture {};

TEST_F(RequestRaceTest, OnlyNothingOrACancelledRecordIsReplaced) {
  struct Case {
    const char* before;  // the record's state before, or null for none
    int64_t rows;
  } cases[] = {{nullptr, 1}, {"cancelled", 1}, {"requested", 0}, {"destroyed", 0}};
  for (const auto& c : cases) {
    std::string org = NewOrg();
    if (c.before)
      Sql(fmt::format(
          "INSERT INTO signer_org_retire (org_id, deletion_id, class, proof, state, requested_at) "
          "VALUES ('{}', 'del_other', 'owner', 'p0', '{}', now())",
          org, c.before));
    SignerInOrg(org, [&](store::Tx& tx) {
      auto n =
          db::SignerRequestOrgRetire(ctx, tx,
                                     {.org_id = ParsedOrg(org),
                                      .deletion_id = "del_new",
                                      .class_ = "owner",
                                      .proof = "p1",
                                      .requested_at = Time(std::chrono::seconds(1'800'000'000))});
      ASSERT_TRUE(n) << n.error().text();
      EXPECT_EQ(*n, c.rows) << (c.before ? c.before : "none");
    });
    EXPECT_EQ(
        Value(fmt::format("SELECT deletion_id FROM signer_org_retire WHERE org_id = '{}'", org)),
        c.rows ? "del_new" : "del_other");
  }
}

}  // namespace
}  // namespace korvel::signer
