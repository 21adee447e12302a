#include "signer/retire_freeze.h"

#include <gtest/gtest.h>

#include "signer/custody/errors.h"
#include "store/db/query_testing.h"

namespace korvel::signer {
namespace {

class FreezeTest : public store::db::qtest::QueryFixture {
 protected:
  void SetUp() override {
    QueryFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    s.DB = std::shared_ptr<store::Store>(&*signer_, [](store::Store*) {});
  }
  void SetState(const std::string& org, const std::string& state) {
    Sql(fmt::format(
        "INSERT INTO signer_org_retire (org_id, deletion_id, class, proof, state, requested_at) "
        "VALUES ('{0}', 'del_1', 'owner', 'p', '{1}', now()) ON CONFLICT (org_id) DO UPDATE SET "
        "state = EXCLUDED.state",
        org, state));
  }
  Service s;
};

TEST_F(FreezeTest, RequestedAndDestroyedSignNothing) {
  std::string org = NewOrg();
  EXPECT_TRUE(refuseRetired(s, ctx, org));  // no row
  struct Case {
    const char* state;
    bool refused;
  } cases[] = {
      {"requested", true}, {"cancelled", false}, {"destroyed", true}, {"cancelled", false}};
  for (const auto& c : cases) {
    SetState(org, c.state);
    Status st = refuseRetired(s, ctx, org);
    EXPECT_EQ(!st, c.refused) << c.state;
    if (!st) {
      EXPECT_TRUE(Is(st.error(), kErrOrgRetireRefused));
      EXPECT_EQ(st.error().text(),
                "signer: org retire refused: " + org + " is being deleted: its keys sign nothing");
    }
  }
}

TEST_F(FreezeTest, EmptyOrgPassesAndBadIdsFailWithTheStoresError) {
  Service no_db;  // no store: an empty org must not read anything
  EXPECT_TRUE(refuseRetired(no_db, ctx, ""));
  Status bad = refuseRetired(s, ctx, "not-an-org");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(Is(bad.error(), kErrOrgRetireRefused));
  EXPECT_EQ(bad.error().text(), "store: an org id is required");
}

}  // namespace
}  // namespace korvel::signer
