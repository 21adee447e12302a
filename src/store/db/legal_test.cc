// The legal acceptance statements against PostgreSQL as the control role:
// the conflict target shared by both ways in, the time window of the table,
// and the device filter of the paged list.
#include "store/db/legal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/test_ids.h"
#include "store/db/fed_testing.h"
#include "store/db/models_fed.h"

namespace korvel::store::db {
namespace {

using namespace fedtest;

// Runs the acceptance inserts and the paged list inside org transactions and checks row counts,
// SQLSTATE codes and the rows read back. Click and Signup build parameters that the table accepts,
// so a case changes only the field it is about. By default both carry the same document, version
// and hash, and so collide once org and key match too. Statements that may be refused go through
// TryInOrg, which hands the Status back for inspection.
const std::string kSha(64, 'a');
// As long as kSha but different, so that a changed hash alone makes a new acceptance.
const std::string kSha2(64, 'b');

class LegalQueryTest : public FedQueryTest {
 protected:
  // The device always lands in the optional as a value, so "" is an empty text and not NULL; a
  // case that needs NULL has to reset the field itself.
  static InsertAcceptanceParams Click(const std::string& org, std::string device, std::string kid,
                                      std::string version = "1.0.0", std::string sha = kSha,
                                      Time at = At("2026-05-01T00:00:00Z")) {
    return {ParsedOrg(org),
            std::move(device),
            std::move(kid),
            "terms",
            std::move(version),
            std::move(sha),
            at};
  }
  static InsertSignupAcceptanceParams Signup(const std::string& org, std::string kid,
                                             Time at = At("2026-05-01T00:00:00Z")) {
    return {ParsedOrg(org), "usr_founder", std::move(kid), "terms", "1.0.0", kSha, at};
  }
};

TEST_F(LegalQueryTest, ResendsChangeNothingAndSignupRecordsAreUnique) {
  KORVEL_REQUIRE_PG();
  std::string org = NewOrg();
  struct Step {
    const char* name;
    InsertAcceptanceParams p;
    int64_t want;
  };
  // The steps run in order in one transaction: "resend" gives 0 only because "new" stored the row.
  // Device is not part of the conflict target, so dev_3 gets 0 for a text that kid_signup accepted
  // without any device.
  const Step steps[] = {
      {"new", Click(org, "dev_1", "kid_1"), 1},
      {"resend", Click(org, "dev_1", "kid_1"), 0},
      {"another version", Click(org, "dev_1", "kid_1", "1.0.1"), 1},
      {"another hash", Click(org, "dev_1", "kid_1", "1.0.0", kSha2), 1},
      {"another key", Click(org, "dev_2", "kid_2"), 1},
      {"a text the key accepted at sign-up", Click(org, "dev_3", "kid_signup"), 0},
  };
  InOrg(org, [&](Tx& tx) {
    // Has to come before the loop, whose last step expects this record to be there.
    ASSERT_TRUE(InsertSignupAcceptance(ctx, tx, Signup(org, "kid_signup")));
    for (const Step& s : steps) {
      auto n = InsertAcceptance(ctx, tx, s.p);
      ASSERT_TRUE(n) << s.name << ": " << Text(n);
      EXPECT_EQ(*n, s.want) << s.name;
    }
  });
  // kid_1 holds a clickwrap record and kid_signup a sign-up one. The method is not in the unique
  // key, so both refuse a further sign-up, which has no ON CONFLICT clause to absorb the clash.
  for (const char* kid : {"kid_1", "kid_signup"}) {
    Status st =
        TryInOrg(org, [&](Tx& tx) { return InsertSignupAcceptance(ctx, tx, Signup(org, kid)); });
    EXPECT_EQ(SqlState(st), "23505") << kid << ": " << Text(st);
  }
}

TEST_F(LegalQueryTest, AcceptedAtWindowAroundTheTimeOfReceipt) {
  KORVEL_REQUIRE_PG();
  std::string org = NewOrg();
  struct Case {
    const char* name;
    std::chrono::microseconds offset;  // from the transaction's now()
    const char* sqlstate;
  };
  // Both edges belong to the window: exactly 15 minutes ahead or 366 days back is stored, and one
  // second beyond either is a check violation (23514).
  const Case cases[] = {
      {"15 minutes after", minutes(15), ""},
      {"15 minutes and a second after", minutes(15) + seconds(1), "23514"},
      {"366 days before", -days(366), ""},
      {"366 days and a second before", -days(366) - seconds(1), "23514"},
  };
  // The time is read with TxNow in the inserting transaction, where now() stands still, so the
  // offsets hit the edges exactly. A clock read outside would drift from it.
  for (const Case& c : cases) {
    Status st = TryInOrg(org, [&](Tx& tx) -> Status {
      return StatusOf(InsertAcceptance(
          ctx, tx, Click(org, "dev_1", "kid_1", "1.0.0", kSha, TxNow(tx) + c.offset)));
    });
    EXPECT_EQ(SqlState(st), c.sqlstate) << c.name << ": " << Text(st);
  }
  struct Bad {
    const char* name;
    InsertAcceptanceParams p;
  };
  InsertAcceptanceParams no_device = Click(org, "", "kid_1");
  // Makes the column NULL, which Click cannot express.
  no_device.device_id = std::nullopt;
  const Bad bad[] = {
      {"document id",
       [&] {
         // Click has no parameter for the document, so this lambda, called on the spot, edits a
         // copy.
         auto p = Click(org, "dev_1", "kid_1");
         p.doc = "Terms";
         return p;
       }()},
      {"version with a leading zero", Click(org, "dev_1", "kid_1", "1.01.0")},
      {"hash", Click(org, "dev_1", "kid_1", "1.0.0", "ABC")},
      {"clickwrap without a device", no_device},
  };
  // Each entry spoils one field and leaves the others valid, so the check violation can be put
  // down to that field.
  for (const Bad& b : bad) {
    Status st =
        TryInOrg(org, [&](Tx& tx) -> Status { return StatusOf(InsertAcceptance(ctx, tx, b.p)); });
    EXPECT_EQ(SqlState(st), "23514") << b.name << ": " << Text(st);
  }
}

TEST_F(LegalQueryTest, ListPagesByIdWithADeviceFilter) {
  KORVEL_REQUIRE_PG();
  std::string org = NewOrg();
  std::string other = NewOrg();
  // The other org uses the same device id, dev_1, so its row would show up in the lists below if
  // the org were not respected.
  InOrg(other,
        [&](Tx& tx) { ASSERT_TRUE(InsertAcceptance(ctx, tx, Click(other, "dev_1", "kid_o"))); });
  // The order of these inserts sets the order of the ids, on which the indexes used below rely.
  InOrg(org, [&](Tx& tx) {
    ASSERT_TRUE(InsertAcceptance(ctx, tx, Click(org, "dev_1", "kid_1")));
    ASSERT_TRUE(InsertSignupAcceptance(ctx, tx, Signup(org, "kid_s")));
    ASSERT_TRUE(InsertAcceptance(ctx, tx, Click(org, "dev_2", "kid_2")));
    ASSERT_TRUE(InsertAcceptance(ctx, tx, Click(org, "dev_1", "kid_1", "2.0.0")));
  });
  InOrg(org, [&](Tx& tx) {
    // Id 0 starts before the first row, and the empty device text switches the filter off.
    auto all = ListAcceptances(ctx, tx, {ParsedOrg(org), 0, 10, ""});
    ASSERT_TRUE(all) << Text(all);
    std::vector<std::string> kids;
    for (const Acceptance& a : *all) kids.push_back(a.kid + "/" + a.method);
    EXPECT_EQ(kids, (std::vector<std::string>{"kid_1/app-clickwrap", "kid_s/signup",
                                              "kid_2/app-clickwrap", "kid_1/app-clickwrap"}));
    EXPECT_EQ((*all)[1].person_id, "usr_founder");
    EXPECT_EQ((*all)[1].device_id, std::nullopt);

    // Leaves the first and fourth rows; the sign-up row has a NULL device, which equals no device
    // id.
    auto dev1 = ListAcceptances(ctx, tx, {ParsedOrg(org), 0, 10, "dev_1"});
    ASSERT_TRUE(dev1) << Text(dev1);
    ASSERT_EQ(dev1->size(), 2u);
    EXPECT_EQ((*dev1)[1].version, "2.0.0");

    // The id is an exclusive cursor: given the second row's id and a limit of 1, the page holds
    // just the third row.
    auto page = ListAcceptances(ctx, tx, {ParsedOrg(org), (*all)[1].id, 1, ""});
    ASSERT_TRUE(page) << Text(page);
    ASSERT_EQ(page->size(), 1u);
    EXPECT_EQ((*page)[0].id, (*all)[2].id);
  });
}

}  // namespace
}  // namespace korvel::store::db
