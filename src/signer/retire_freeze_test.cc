#include "signer/retire_freeze.h"

#include <gtest/gtest.h>

#include "base/test_ids.h"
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
  EXPECT_TRUE(refuseRetired(s, ctx, ParsedOrg(org)));  // no row
  struct Case {
    const char* state;
    bool refused;
  } cases[] = {
      {"requested", true}, {"cancelled", false}, {"destroyed", true}, {"cancelled", false}};
  for (const auto& c : cases) {
    SetState(org, c.state);
    Status st = refuseRetired(s, ctx, ParsedOrg(org));
    EXPECT_EQ(!st, c.refused) << c.state;
    if (!st) {
      EXPECT_TRUE(Is(st.error(), kErrOrgRetireRefused));
      EXPECT_EQ(st.error().text(),
                "signer: org retire refused: " + org + " is being deleted: its keys sign nothing");
    }
  }
}

// A request's org not of its form is refused where the request is read
// (tables/malformed_ids_test.cc); an org of the form the store doesn't hold
// gets the store's refusal, not the freeze's.
TEST_F(FreezeTest, InstanceKeysPassAndUnknownOrgsFailWithTheStoresError) {
  Service no_db;  // no store: an instance key must not read anything
  EXPECT_TRUE(refuseRetired(no_db, ctx, std::nullopt));
  Status unknown = refuseRetired(s, ctx, ParsedOrg("org_nosuchorg"));
  ASSERT_FALSE(unknown);
  EXPECT_FALSE(Is(unknown.error(), kErrOrgRetireRefused));
  EXPECT_TRUE(Is(unknown.error(), store::kErrNoSuchOrg)) << unknown.error().text();
}

}  // namespace
}  // namespace korvel::signer
