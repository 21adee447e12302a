/*
 * Follows one document generation row through the store calls in the order they depend on: read
 * and mark before the row exists, create it, mark it issued, then upsert a new fingerprint. A
 * second kind for the same device runs alongside to show that writes stay within their kind.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/org/test_org_fixture.h"
#include "store/db/docs_gens.h"
#include "store/db/orgs.h"
#include "store/store.h"

namespace korvel::core {
namespace {

namespace db = store::db;

class DocsGens : public testing::OrgFixture {};

// A generation's own-CA set and apply mode stay with its row and kind until
// the next issue writes them, whatever the fingerprint upsert did between.
TEST_F(DocsGens, OwnCAsAndApplyRideWithTheRow) {
  OrgID org = SeedOrg();
  std::string dev = SeedDevice(org, "laptop");
  InOrg(org, [&](store::Tx& tx) {
    auto missing = db::GetDocGenFull(ctx, tx, {org, dev, "config"});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(Is(missing.error(), store::kErrNoRows));
    // Marking a row that doesn't exist changes 0 rows and is no error; the -1 default keeps a
    // failed call apart from that 0.
    EXPECT_EQ(db::SetDocGenIssued(ctx, tx, {org, dev, "config", {"a"}, "restart"}).value_or(-1), 0);

    auto gen = db::UpsertDocGen(ctx, tx, {org, dev, "config", "fp1"});
    ASSERT_TRUE(gen) << gen.error().text();
    ASSERT_TRUE(db::UpsertDocGen(ctx, tx, {org, dev, "names", "fpn"}));
    auto first = db::GetDocGenFull(ctx, tx, {org, dev, "config"});
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(*first, (db::DocGenFullRow{*gen, "fp1", {}, ""})) << "the defaults";

    EXPECT_EQ(
        db::SetDocGenIssued(ctx, tx, {org, dev, "config", {"ca1", "ca2"}, "restart"}).value_or(-1),
        1);
    // Only the fingerprint is new here. The row must then show fp2 and the generation this call
    // returned, with the CAs and the apply mode of the earlier issue untouched.
    auto later = db::UpsertDocGen(ctx, tx, {org, dev, "config", "fp2"});
    ASSERT_TRUE(later) << later.error().text();
    auto row = db::GetDocGenFull(ctx, tx, {org, dev, "config"});
    ASSERT_TRUE(row) << row.error().text();
    EXPECT_EQ(*row, (db::DocGenFullRow{*later, "fp2", {"ca1", "ca2"}, "restart"}));
    auto names = db::GetDocGenFull(ctx, tx, {org, dev, "names"});
    ASSERT_TRUE(names) << names.error().text();
    EXPECT_TRUE(names->own_cas.empty() && names->apply.empty()) << "another kind's row";
  });
}

}  // namespace
}  // namespace korvel::core
