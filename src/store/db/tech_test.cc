// The tech query file against the migrated schema, run through the store's
// org-scoped runner as korvel_control.
#include "store/db/tech.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/random.h"
#include "base/tech_device_state.h"
#include "base/test_ids.h"
#include "store/db/access_testing.h"
#include "store/db/models_access.h"

namespace korvel::store::db {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::minutes;
using testing::At;
using testing::ErrText;
using testing::SqlState;

// Exercises the tech statements against a real database, mostly at the edges: repeated inserts,
// rows in the wrong state, equal times and absent values. A test runs its statements in lambdas
// given to InOrg, one transaction per call, stores the results in locals outside and checks them
// afterwards. Counts start at -1, a value no statement returns, so a skipped call shows. Sql and
// Value set up or read rows directly where no typed function does.
class TechTest : public testing::QueryTest {};

// Runs the approve and the delete against a row in each starting status, then checks the unguarded
// status change, the refused inserts and the lookups.
TEST_F(TechTest, TechDeviceWritesHoldOnlyFromTheirSourceStatus) {
  std::string org = NewOrg(), ann = NewUser();
  const OrgID o = ParsedOrg(org);
  // The two numbers are the expected row counts. Just one status lets each statement through:
  // pending for the approval, revoked for the delete.
  struct Case {
    const char* status;  // "" for no row
    int64_t approved;    // ApprovePendingTechDevice
    int64_t deleted;     // DeleteRevokedTechDevice
  } cases[] = {
      {"pending", 1, 0}, {"approved", 0, 0}, {"dormant", 0, 0}, {"revoked", 0, 1}, {"", 0, 0},
  };
  for (const Case& c : cases) {
    // A new key per case keeps the rows apart, so the count at the end can add them up.
    std::string kid = NewKey();
    int64_t approved = -1, deleted = -1;
    std::string after;
    Status st = InOrg(org, [&](DBTX& tx) -> Status {
      // The empty status files no row, which also keeps ParseEnum from being dereferenced on a
      // name it does not know.
      if (*c.status)
        KORVEL_TRY(InsertTechDevice(
            ctx, tx, {o, kid, ann, *ParseEnum<TechDeviceStatus>(c.status), {}, false, "pc", {}}));
      approved = KORVEL_TRY(ApprovePendingTechDevice(ctx, tx, {o, kid, ann, "user:a"}));
      // The delete runs in a transaction of its own below, on the row as filed.
      return Ok();
    });
    ASSERT_TRUE(st) << c.status << ": " << ErrText(st);
    // Puts the starting status back, since the approval has just turned the pending row into
    // approved. Without this the delete would be tested on approved twice and on pending not at
    // all. With no row filed, it changes nothing.
    Sql(fmt::format("UPDATE tech_devices SET status = '{}' WHERE kid = '{}'", c.status, kid));
    ASSERT_TRUE(InOrg(org, [&](DBTX& tx) -> Status {
      deleted = KORVEL_TRY(
          DeleteRevokedTechDevice(ctx, tx, {ParsedOrg(org), ParsedKey(kid), ParsedPerson(ann)}));
      return Ok();
    }));
    EXPECT_EQ(approved, c.approved) << c.status;
    EXPECT_EQ(deleted, c.deleted) << c.status;
  }

  std::string kid = NewKey();
  TechDevice d;
  int64_t set = -1;
  ASSERT_TRUE(InOrg(org, [&](DBTX& tx) -> Status {
    // Starts with an approver, auto and tpm_proven all set, so the checks below can tell a column
    // that was cleared from one left alone.
    KORVEL_TRY(InsertTechDevice(
        ctx, tx, {o, kid, ann, TechDeviceStatus::kApproved, "user:a", true, "pc", true}));
    set = KORVEL_TRY(
        SetTechDeviceStatus(ctx, tx, {o, kid, ann, TechDeviceStatus::kDormant, std::nullopt}));
    KORVEL_TRY(TouchTechDevice(ctx, tx, {ParsedOrg(org), kid, ann}));
    d = KORVEL_TRY(GetTechDevice(ctx, tx, {ParsedOrg(org), ParsedKey(kid), ParsedPerson(ann)}));
    return Ok();
  }));
  EXPECT_EQ(set, 1);
  EXPECT_EQ(d.status, TechDeviceStatus::kDormant);
  EXPECT_EQ(d.approved_by, std::nullopt);  // an absent approver clears the column
  EXPECT_TRUE(d.auto_);
  EXPECT_EQ(d.tpm_proven, true);
  EXPECT_TRUE(d.last_mint_at.has_value());
  EXPECT_EQ(d.outside_local, std::nullopt);

  // SQLSTATE 23505 is a unique violation and 23503 a foreign key violation.
  struct Insert {
    const char* name;
    std::string kid;
    const char* sqlstate;
  } inserts[] = {
      {"the same key and person again", kid, "23505"},
      {"a key without an identity key row", "k" + std::string(26, 'z'), "23503"},
  };
  for (const Insert& i : inserts) {
    // Each insert gets its own transaction because PostgreSQL refuses further statements in one
    // where a statement has failed.
    Status st = InOrg(org, [&](DBTX& tx) {
      return InsertTechDevice(ctx, tx,
                              {o, i.kid, ann, TechDeviceStatus::kPending, {}, false, "", {}});
    });
    EXPECT_EQ(SqlState(st), i.sqlstate) << i.name << ": " << ErrText(st);
  }
  Result<TechDevice> missing = Fail("");
  std::vector<TechDevice> list;
  ASSERT_TRUE(InOrg(org, [&](DBTX& tx) -> Status {
    // Stored without KORVEL_TRY, which would return the expected error from the lambda before the
    // list is read.
    missing = GetTechDevice(ctx, tx, {ParsedOrg(org), ParsedKey(kid), ParsedPerson(NewID("usr"))});
    list = KORVEL_TRY(ListTechDevices(ctx, tx, ParsedOrg(org)));
    return Ok();
  }));
  EXPECT_TRUE(!missing && Is(missing.error(), kErrNoRows)) << ErrText(missing);
  EXPECT_EQ(list.size(), 4u);  // three left by the table (the revoked one deleted) and the last
}

// Blocks a key twice and lifts it twice; the second call of each kind must succeed and report 0.
TEST_F(TechTest, BlocksAreAddedOnceAndLifted) {
  std::string org = NewOrg(), kid = NewKey();
  const OrgID o = ParsedOrg(org);
  int64_t first = -1, again = -1, lifted = -1, lifted_again = -1;
  TechDeviceBlock block;
  std::vector<TechDeviceBlock> list;
  Result<TechDeviceBlock> gone = Fail("");
  ASSERT_TRUE(InOrg(org, [&](DBTX& tx) -> Status {
    first = KORVEL_TRY(InsertTechDeviceBlock(ctx, tx, {o, kid, "user:a", "lost laptop"}));
    // Uses another blocker and reason, so the checks on block show that the first record was kept
    // and not replaced.
    again = KORVEL_TRY(InsertTechDeviceBlock(ctx, tx, {o, kid, "user:b", "other"}));
    block = KORVEL_TRY(GetTechDeviceBlock(ctx, tx, {ParsedOrg(org), kid}));
    list = KORVEL_TRY(ListTechDeviceBlocks(ctx, tx, ParsedOrg(org)));
    lifted = KORVEL_TRY(DeleteTechDeviceBlock(ctx, tx, {ParsedOrg(org), ParsedKey(kid)}));
    lifted_again = KORVEL_TRY(DeleteTechDeviceBlock(ctx, tx, {ParsedOrg(org), ParsedKey(kid)}));
    // Runs after the lift in the same transaction, so kErrNoRows here shows that the block itself
    // is gone.
    gone = GetTechDeviceBlock(ctx, tx, {ParsedOrg(org), kid});
    return Ok();
  }));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(again, 0);
  EXPECT_EQ(block.blocked_by, "user:a");
  EXPECT_EQ(block.reason, "lost laptop");
  EXPECT_EQ(list, std::vector<TechDeviceBlock>{block});
  EXPECT_EQ(lifted, 1);
  EXPECT_EQ(lifted_again, 0);
  EXPECT_TRUE(!gone && Is(gone.error(), kErrNoRows)) << ErrText(gone);
}

// Records two people on one key and one of them on a second key, then checks what each of the
// three lists returns.
TEST_F(TechTest, OutsideTechDevicesRecordTheFirstUse) {
  // The users belong to home and not to org, because the table refuses a home_org equal to its own
  // org.
  std::string org = NewOrg(), home = NewOrg(), ann = NewUser(home), bob = NewUser(home);
  const OrgID o = ParsedOrg(org);
  std::string kid = NewKey(), local = NewKey();
  int64_t first = -1, again = -1, bob_first = -1, local_first = -1;
  OutsideTechDevice got;
  std::vector<OutsideTechDevice> by_kid, all;
  std::vector<std::string> outside;
  ASSERT_TRUE(InOrg(org, [&](DBTX& tx) -> Status {
    first =
        KORVEL_TRY(InsertOutsideTechDevice(ctx, tx, {o, ParsedKey(kid), ParsedPerson(ann), home}));
    // The differing home org would show up in got if the repeat overwrote the first record.
    again = KORVEL_TRY(
        InsertOutsideTechDevice(ctx, tx, {o, ParsedKey(kid), ParsedPerson(ann), "org_elsewhere"}));
    // The same key with another person is a new row, so uniqueness covers key and person together.
    bob_first =
        KORVEL_TRY(InsertOutsideTechDevice(ctx, tx, {o, ParsedKey(kid), ParsedPerson(bob), home}));
    local_first = KORVEL_TRY(
        InsertOutsideTechDevice(ctx, tx, {o, ParsedKey(local), ParsedPerson(ann), home}));
    // A local row of any status hides the key from the person's outside list.
    KORVEL_TRY(
        InsertTechDevice(ctx, tx, {o, local, ann, TechDeviceStatus::kRevoked, {}, false, "", {}}));
    got = KORVEL_TRY(
        GetOutsideTechDevice(ctx, tx, {ParsedOrg(org), ParsedKey(kid), ParsedPerson(ann)}));
    by_kid = KORVEL_TRY(ListOutsideTechDevicesByKid(ctx, tx, {ParsedOrg(org), kid}));
    all = KORVEL_TRY(ListOutsideTechDevices(ctx, tx, ParsedOrg(org)));
    // Ann has outside rows for kid and local, but local now has a tech_devices row, so kid alone
    // is expected.
    outside = KORVEL_TRY(UserOutsideTechDevices(ctx, tx, {ParsedOrg(org), ann}));
    return Ok();
  }));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(again, 0);
  EXPECT_EQ(bob_first, 1);
  EXPECT_EQ(local_first, 1);
  EXPECT_EQ(got.home_org, home);
  EXPECT_EQ(by_kid.size(), 2u);
  // Ann and bob on kid plus ann on local. The local tech_devices row hides a key from the person's
  // list, not from this one.
  EXPECT_EQ(all.size(), 3u);
  EXPECT_EQ(outside, std::vector<std::string>{kid});
  // The instance index lists the org once per key.
  EXPECT_EQ(Value(fmt::format("SELECT count(*) FROM outside_tech_orgs WHERE kid = '{}'", kid)),
            "1");

  // Both rows break a check constraint, which PostgreSQL reports as 23514. ON CONFLICT DO NOTHING
  // does not cover such errors.
  struct Bad {
    const char* name;
    std::string home_org;
  } bad[] = {{"home org is the org itself", org}, {"home org not of the org id form", "acme"}};
  for (const Bad& b : bad) {
    Status st = InOrg(org, [&](DBTX& tx) -> Status {
      // A new key rules out a clash with the rows above, leaving home_org as the value under test.
      KORVEL_TRY(InsertOutsideTechDevice(ctx, tx,
                                         {o, ParsedKey(NewKey()), ParsedPerson(ann), b.home_org}));
      return Ok();
    });
    EXPECT_EQ(SqlState(st), "23514") << b.name << ": " << ErrText(st);
  }
}

// Tells the two outcomes of a bad link apart: a clash with an existing link is skipped with 0
// rows, while a malformed row fails with an SQLSTATE.
TEST_F(TechTest, ComputerLinksSkipEitherClashAndRefuseBadRows) {
  std::string org = NewOrg(), ann = NewUser(), bob = NewUser();
  const OrgID o = ParsedOrg(org);
  std::string admin = NewKey(), tech = NewKey(), admin2 = NewKey(), tech2 = NewKey();
  // An empty sqlstate means the call must succeed; rows is compared in that case alone.
  struct Case {
    const char* name;
    InsertComputerLinkParams p;
    int64_t rows;
    const char* sqlstate;
  } cases[] = {
      {"first link", {o, ann, admin, tech, "tpm", "join", "join_1"}, 1, ""},
      {"admin key linked already", {o, ann, admin, tech2, "tpm", "join", "join_2"}, 0, ""},
      {"machine key linked already for the person",
       {o, ann, admin2, tech, "same-machine", "link-step", std::nullopt},
       0,
       ""},
      {"the same machine key for another person",
       {o, bob, admin2, tech, "same-machine", "backfill", "join_3"},
       1,
       ""},
      {"both keys equal", {o, ann, tech2, tech2, "tpm", "join", "join_4"}, 0, "23514"},
      {"empty join id", {o, ann, tech2, admin, "tpm", "join", ""}, 0, "23514"},
      {"join id with the link step",
       {o, ann, tech2, admin, "tpm", "link-step", "join_5"},
       0,
       "23514"},
      {"no join id for a join", {o, ann, tech2, admin, "tpm", "join", std::nullopt}, 0, "23514"},
      {"unknown key", {o, ann, "k" + std::string(26, 'y'), tech2, "tpm", "join", "j"}, 0, "23503"},
  };
  // The order matters, since the cases share one org and build on the first link. Case two reuses
  // its admin key and case three its tech key for the same person, so both are skipped. That
  // leaves admin2 free for bob in case four.
  for (const Case& c : cases) {
    int64_t n = -1;
    Status st = InOrg(org, [&](DBTX& tx) -> Status {
      n = KORVEL_TRY(InsertComputerLink(ctx, tx, c.p));
      return Ok();
    });
    EXPECT_EQ(SqlState(st), c.sqlstate) << c.name << ": " << ErrText(st);
    // After a failure n is still -1, so comparing it with rows would say nothing.
    if (st) {
      EXPECT_EQ(n, c.rows) << c.name;
    }
  }
  ComputerLink by_admin, by_tech;
  Result<ComputerLink> none = Fail("");
  ASSERT_TRUE(InOrg(org, [&](DBTX& tx) -> Status {
    by_admin = KORVEL_TRY(GetComputerLinkByAdmin(ctx, tx, {o, admin}));
    by_tech = KORVEL_TRY(GetComputerLinkByTech(ctx, tx, {o, ann, tech}));
    // Tech2 appeared only in rows that were skipped or refused, so no link may be found for it.
    none = GetComputerLinkByTech(ctx, tx, {o, ann, tech2});
    return Ok();
  }));
  // Both lookups must reach the first link, although bob has a link with the same tech key.
  EXPECT_EQ(by_admin, by_tech);
  EXPECT_EQ(by_admin.join_id, "join_1");
  EXPECT_TRUE(!none && Is(none.error(), kErrNoRows)) << ErrText(none);
}

// Retires one key twice with different details and asks about it and about a key that was not
// retired.
TEST_F(TechTest, RetiredKeysKeepTheFirstRecord) {
  std::string org = NewOrg(), kid = NewKey(), other = NewKey();
  const OrgID o = ParsedOrg(org);
  // Each flag starts at the opposite of its expected value, so a query that did not run would fail
  // the test.
  bool retired = false, never = true;
  ASSERT_TRUE(InOrg(org, [&](DBTX& tx) -> Status {
    KORVEL_TRY(InsertRetiredKey(ctx, tx, {o, kid, "dev_1", "user:a"}));
    KORVEL_TRY(InsertRetiredKey(ctx, tx, {o, kid, "dev_2", "user:b"}));
    retired = KORVEL_TRY(IsRetiredKey(ctx, tx, {ParsedOrg(org), NamedKey(kid)}));
    never = KORVEL_TRY(IsRetiredKey(ctx, tx, {ParsedOrg(org), NamedKey(other)}));
    return Ok();
  }));
  EXPECT_TRUE(retired);
  EXPECT_FALSE(never);
  // IsRetiredKey says just that a record exists, so the columns are read directly to show which of
  // the two inserts was kept.
  EXPECT_EQ(Value(fmt::format("SELECT device_id || ' ' || retired_by FROM retired_keys WHERE kid "
                              "= '{}'",
                              kid)),
            "dev_1 user:a");
}

// Fills a mint's parameters with fixed values and derives the fingerprint from the id by padding
// it with zeros to 64 characters: "a" becomes 63 zeros and an a. Different ids of letters thus
// give different fingerprints. The id must be no longer than 64 characters, or the subtraction
// wraps.
InsertTechMintParams Mint(const std::string& org, const std::string& user, const std::string& kid,
                          const std::string& id, Time issued, Time not_after) {
  return {ParsedOrg(org),
          user,
          kid,
          std::string(64 - id.size(), '0') + id,
          issued,
          not_after,
          {},
          "support",
          id,
          Bytes{1},
          {},
          {},
          {},
          std::nullopt};
}

// Sorts the ids because the live lists have no ORDER BY and may return rows in any order. A mint
// without an id shows as "?".
std::vector<std::string> MintIDs(const std::vector<TechMint>& mints) {
  std::vector<std::string> out;
  for (const TechMint& m : mints) out.push_back(m.id.value_or("?"));
  std::sort(out.begin(), out.end());
  return out;
}

// Places mints exactly on the cut times to pin down which comparisons include an equal time and
// which do not.
TEST_F(TechTest, MintCountsListsAndExpiryUseStrictBoundaries) {
  std::string org = NewOrg(), ann = NewUser(), bob = NewUser();
  const OrgID o = ParsedOrg(org);
  const std::string k1 = "kid1", k2 = "kid2";
  const Time t0 = At("2030-01-01T00:00:00Z");
  ASSERT_TRUE(InOrg(org, [&](DBTX& tx) -> Status {
    // Ends relative to t0: a and ann's b after one and two hours, c after 30 minutes, bob's d
    // after one hour. C is then revoked, so it should drop out of the live lists but still be
    // counted.
    KORVEL_TRY(InsertTechMint(ctx, tx, Mint(org, ann, k1, "a", t0, t0 + hours(1))));
    KORVEL_TRY(InsertTechMint(ctx, tx, Mint(org, ann, k1, "b", t0 + minutes(1), t0 + hours(2))));
    KORVEL_TRY(InsertTechMint(ctx, tx, Mint(org, ann, k2, "c", t0 + minutes(2), t0 + minutes(30))));
    KORVEL_TRY(InsertTechMint(ctx, tx, Mint(org, bob, k1, "d", t0 + minutes(1), t0 + hours(1))));
    KORVEL_TRY(SetTechMintState(ctx, tx, {o, "c", "revoked"}));
    return Ok();
  }));
  int64_t count = -1, expired = -1, expired_again = -1;
  std::vector<TechMint> live_ann, by_kid, by_kid_user, by_kid_after, newest;
  std::vector<ListLiveTechMintPairsRow> pairs_at_end, pairs_before;
  Result<TechMint> absent = Fail("");
  TechMint a;
  ASSERT_TRUE(InOrg(org, [&](DBTX& tx) -> Status {
    // Issued strictly after t0, any state: b and the revoked c.
    count = KORVEL_TRY(CountTechMintsSince(ctx, tx, {o, ann, t0}));
    // The cut is exactly a's end, and not_after must be later than it, so b alone remains.
    live_ann = KORVEL_TRY(ListLiveTechMints(ctx, tx, {o, ParsedPerson(ann), t0 + hours(1)}));
    pairs_at_end = KORVEL_TRY(ListLiveTechMintPairs(ctx, tx, {ParsedOrg(org), t0 + hours(1)}));
    // At t0 a, b and d are all live, but a and b share key and person, so two pairs come back.
    pairs_before = KORVEL_TRY(ListLiveTechMintPairs(ctx, tx, {ParsedOrg(org), t0}));
    by_kid = KORVEL_TRY(ListLiveTechMintsByKid(ctx, tx, {ParsedOrg(org), NamedKey(k1)}));
    by_kid_user = KORVEL_TRY(ListLiveTechMintsByKidUser(ctx, tx, {ParsedOrg(org), k1, ann}));
    expired = KORVEL_TRY(ExpireTechMints(ctx, tx, {ParsedOrg(org), t0 + hours(1)}));
    // One microsecond, the resolution of a PostgreSQL timestamp, is enough to take a and d past
    // the cut. B ends an hour later and stays live.
    expired_again =
        KORVEL_TRY(ExpireTechMints(ctx, tx, {ParsedOrg(org), t0 + hours(1) + microseconds(1)}));
    by_kid_after = KORVEL_TRY(ListLiveTechMintsByKid(ctx, tx, {ParsedOrg(org), NamedKey(k1)}));
    newest = KORVEL_TRY(ListTechMints(ctx, tx, ParsedOrg(org)));
    // An absent id is sent as NULL, and id = NULL matches nothing, so the result is kErrNoRows.
    absent = GetTechMint(ctx, tx, {o, std::nullopt});
    a = KORVEL_TRY(GetTechMint(ctx, tx, {o, "a"}));
    return Ok();
  }));
  EXPECT_EQ(count, 2);
  EXPECT_EQ(MintIDs(live_ann), std::vector<std::string>{"b"});
  ASSERT_EQ(pairs_at_end.size(), 1u);
  EXPECT_EQ(pairs_at_end[0], (ListLiveTechMintPairsRow{k1, ann}));
  std::vector<ListLiveTechMintPairsRow> want = {{k1, ann}, {k1, bob}};
  // The user ids are generated, so which of the two pairs comes first is not known in advance.
  std::sort(want.begin(), want.end(), [](auto& x, auto& y) {
    return std::tie(x.kid, x.user_id) < std::tie(y.kid, y.user_id);
  });
  EXPECT_EQ(pairs_before, want);
  EXPECT_EQ(MintIDs(by_kid), (std::vector<std::string>{"a", "b", "d"}));
  EXPECT_EQ(MintIDs(by_kid_user), (std::vector<std::string>{"a", "b"}));
  // A mint ending exactly at the cut stays live; the revoked one is untouched.
  EXPECT_EQ(expired, 0);
  EXPECT_EQ(expired_again, 2);
  EXPECT_EQ(MintIDs(by_kid_after), std::vector<std::string>{"b"});
  EXPECT_EQ(Value("SELECT state FROM tech_mints WHERE id = 'c'"), "revoked");
  ASSERT_EQ(newest.size(), 4u);
  // Checks the two ends only: b and d were issued at the same minute, and nothing fixes their
  // order.
  EXPECT_EQ(newest[0].id, "c");
  EXPECT_EQ(newest[3].id, "a");
  EXPECT_TRUE(!absent && Is(absent.error(), kErrNoRows)) << ErrText(absent);
  EXPECT_EQ(Text(a.state), "expired");
  EXPECT_TRUE(a.caps.empty());
  EXPECT_EQ(a.home_until, std::nullopt);
  EXPECT_EQ(Value("SELECT caps::text FROM tech_mints WHERE id = 'a'"), "{}");

  struct Dup {
    const char* name;
    InsertTechMintParams p;
  } dups[] = {
      {"fingerprint recorded already", Mint(org, ann, k1, "a", t0, t0)},
      {"id recorded already",
       [&] {
         // Takes the fingerprint made from "e" and then swaps in the id "a", so the id is the only
         // value that clashes. The case before it repeats both.
         auto p = Mint(org, ann, k1, "e", t0, t0);
         p.id = "a";
         return p;
       }()},
  };
  for (const Dup& d : dups) {
    Status st = InOrg(org, [&](DBTX& tx) { return InsertTechMint(ctx, tx, d.p); });
    EXPECT_EQ(SqlState(st), "23505") << d.name << ": " << ErrText(st);
  }
}

// Files 501 mints one second apart, one more than the list returns.
TEST_F(TechTest, ListTechMintsStopsAtFiveHundred) {
  std::string org = NewOrg();
  // Numbers the ids by age, so tmt_501 is the newest. The padded number keeps each fingerprint
  // distinct.
  Sql(fmt::format(
      "INSERT INTO tech_mints (org_id, user_id, kid, cert_fp, issued_at, not_after, reason, id) "
      "SELECT '{}', 'u', 'k', lpad(i::text, 64, '0'), "
      "'2030-01-01'::timestamptz + i * interval '1 second', '2031-01-01', 'r', 'tmt_' || i "
      "FROM generate_series(1, 501) i",
      org));
  std::vector<TechMint> list;
  ASSERT_TRUE(InOrg(org, [&](DBTX& tx) -> Status {
    list = KORVEL_TRY(ListTechMints(ctx, tx, ParsedOrg(org)));
    return Ok();
  }));
  ASSERT_EQ(list.size(), 500u);
  EXPECT_EQ(list.front().id, "tmt_501");
  // The oldest mint, tmt_1, is the one that falls off the end.
  EXPECT_EQ(list.back().id, "tmt_2");
}

// Covers home_until in three steps: which pairs count as lapsed, when a raise is accepted, and
// that the plain setter can still clear the time.
TEST_F(TechTest, CarriedMintsAndHomeUntilThatOnlyRises) {
  std::string org = NewOrg(), ann = NewUser();
  const OrgID o = ParsedOrg(org);
  // The mints below end 24 hours after t0, so h lies inside their lifetime and not_after does not
  // affect the results.
  const Time t0 = At("2030-01-01T00:00:00Z"), h = At("2030-01-01T12:00:00Z");
  // One pair per key; `until` absent for a mint decided without a carried
  // statement.
  struct M {
    const char* kid;
    const char* id;
    std::optional<Time> until;
    const char* state;
  } mints[] = {
      {"p1", "m1", h - hours(1), "live"}, {"p2", "m2", h, "live"},
      {"p3", "m3", h - hours(1), "live"}, {"p3", "m4", std::nullopt, "live"},
      {"p4", "m5", h + hours(1), "live"}, {"p5", "m6", h - hours(1), "superseded"},
      {"p6", "m7", h - hours(2), "live"}, {"p6", "m8", h - hours(1), "live"},
  };
  ASSERT_TRUE(InOrg(org, [&](DBTX& tx) -> Status {
    // Mint rows are inserted live with no home_until, so the time and the state are set
    // afterwards. M4 has no time and keeps NULL.
    for (const M& m : mints) {
      KORVEL_TRY(InsertTechMint(ctx, tx, Mint(org, ann, m.kid, m.id, t0, t0 + hours(24))));
      if (m.until) KORVEL_TRY(SetTechMintHomeUntil(ctx, tx, {o, m.id, m.until}));
      KORVEL_TRY(SetTechMintState(ctx, tx, {o, m.id, m.state}));
    }
    return Ok();
  }));
  auto kids = [](const auto& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.kid);
    return out;
  };
  std::vector<ListCarriedTechMintsPastRow> past, none;
  std::vector<ListLiveUncarriedTechMintPairsRow> uncarried;
  ASSERT_TRUE(InOrg(org, [&](DBTX& tx) -> Status {
    // P3 drops out because m4 has no home_until, p4 because its time is after h, and p5 because
    // its mint is superseded. P6 has two lapsed mints but appears once.
    past = KORVEL_TRY(ListCarriedTechMintsPast(ctx, tx, {o, h}));
    none = KORVEL_TRY(ListCarriedTechMintsPast(ctx, tx, {o, std::nullopt}));
    uncarried = KORVEL_TRY(ListLiveUncarriedTechMintPairs(ctx, tx, {ParsedOrg(org), t0}));
    return Ok();
  }));
  // Every live mint carried and lapsed by h, an equal time counting as lapsed.
  EXPECT_EQ(kids(past), (std::vector<std::string>{"p1", "p2", "p6"}));
  // An absent time compares as NULL, so no pair may count as lapsed.
  EXPECT_TRUE(none.empty());
  // Only m4 is live without a home_until, and that lists p3 although m3 on the same key has one.
  EXPECT_EQ(kids(uncarried), std::vector<std::string>{"p3"});

  // rows is the expected count and after the home_until expected once the call has run.
  struct Raise {
    const char* name;
    const char* id;
    std::optional<Time> to;
    int64_t rows;
    std::optional<Time> after;
  } raises[] = {
      {"later time", "m2", h + hours(1), 1, h + hours(1)},
      {"equal time", "m2", h + hours(1), 0, h + hours(1)},
      {"earlier time", "m2", h, 0, h + hours(1)},
      {"absent time", "m2", std::nullopt, 0, h + hours(1)},
      {"mint without a carried statement", "m4", h, 0, std::nullopt},
      {"mint that is not live", "m6", h + hours(5), 0, h - hours(1)},
  };
  // The cases run in order. The first moves m2 from 12:00 to 13:00, and the next three must leave
  // 13:00 in place. For m6 the new time is later than the stored 11:00, so its state alone stops
  // the raise.
  for (const Raise& r : raises) {
    int64_t n = -1;
    TechMint m;
    ASSERT_TRUE(InOrg(org, [&](DBTX& tx) -> Status {
      n = KORVEL_TRY(RaiseTechMintHomeUntil(ctx, tx, {o, r.id, r.to}));
      // Reads the mint back even when no row changed, to show that a refused raise left the old
      // value.
      m = KORVEL_TRY(GetTechMint(ctx, tx, {o, r.id}));
      return Ok();
    }));
    EXPECT_EQ(n, r.rows) << r.name;
    EXPECT_EQ(m.home_until, r.after) << r.name;
  }
  TechMint cleared;
  ASSERT_TRUE(InOrg(org, [&](DBTX& tx) -> Status {
    // M6 is superseded, so this also shows that the setter does not look at the state.
    KORVEL_TRY(SetTechMintHomeUntil(ctx, tx, {o, "m6", std::nullopt}));
    cleared = KORVEL_TRY(GetTechMint(ctx, tx, {o, "m6"}));
    return Ok();
  }));
  EXPECT_EQ(cleared.home_until, std::nullopt);
}

// Files the same lease twice in separate transactions; the second must fail and not be skipped.
TEST_F(TechTest, HeldLeaseLocksItsAddress) {
  std::string org = NewOrg();
  const OrgID o = ParsedOrg(org);
  IPAddr addr = *IPAddr::Parse("fd00:1::7");
  // One lambda serves both calls, so the second attempt is identical to the first, including the
  // address.
  auto lease = [&](DBTX& tx) {
    return InsertHeldLease(ctx, tx, {o, addr, std::nullopt, "tech", At("2030-01-01T00:00:00Z")});
  };
  ASSERT_TRUE(InOrg(org, lease));
  Status again = InOrg(org, lease);
  EXPECT_EQ(SqlState(again), "23505") << ErrText(again);
  // Reads without a filter, which works only while the table holds this single row. The absent
  // device id must be stored as NULL, shown as none.
  EXPECT_EQ(Value("SELECT purpose || ' ' || coalesce(device_id, 'none') FROM addr_leases"),
            "tech none");
}

// Mixes keys, people, states and kinds so that each condition of the statement has a row it must
// leave alone.
TEST_F(TechTest, DenyPendingTechApprovalsOfAKey) {
  std::string org = NewOrg();
  const OrgID o = ParsedOrg(org);
  // Doubled braces are fmt's escape for the literal braces of the JSON, and {0} repeats the one
  // org argument in each row.
  Sql(fmt::format(
      "INSERT INTO approvals (id, org_id, kind, subject, requested_by, state) VALUES "
      "('apr_1', '{0}', 'tech-device', '{{\"kid\":\"k1\",\"user\":\"ann\"}}', 'user:ann', "
      "'pending'),"
      "('apr_2', '{0}', 'tech-device', '{{\"kid\":\"k1\",\"user\":\"bob\"}}', 'user:bob', "
      "'pending'),"
      "('apr_3', '{0}', 'tech-device', '{{\"kid\":\"k1\",\"user\":\"ann\"}}', 'user:ann', "
      "'approved'),"
      "('apr_4', '{0}', 'tech-device', '{{\"kid\":\"k2\",\"user\":\"ann\"}}', 'user:ann', "
      "'pending'),"
      "('apr_5', '{0}', 'device', '{{\"kid\":\"k1\",\"user\":\"ann\"}}', 'user:ann', 'pending'),"
      "('apr_6', '{0}', 'tech-device', '{{\"kid\":\"k2\",\"user\":\"bob\"}}', 'user:bob', "
      "'pending')",
      org));
  // An empty user stands for every person with a request for the key.
  struct Case {
    const char* name;
    const char* kid;
    const char* user;
    std::vector<std::string> want;
  } cases[] = {
      {"one person's request", "k2", "ann", {"apr_4"}},
      {"every person's requests", "k1", "", {"apr_1", "apr_2"}},
      {"nothing left pending", "k1", "", {}},
      {"no such key", "k9", "", {}},
  };
  // The order matters: the third case repeats the second and must find nothing, because the
  // requests are denied by then.
  for (const Case& c : cases) {
    std::vector<std::string> ids;
    ASSERT_TRUE(InOrg(org, [&](DBTX& tx) -> Status {
      ids =
          KORVEL_TRY(DenyPendingTechApprovals(ctx, tx, {o, c.kid, c.user, "system:home-approval"}));
      return Ok();
    }));
    // RETURNING promises no order, so the ids are sorted before the comparison.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.want) << c.name;
  }
  // Three rows must survive: apr_3 was decided already, apr_5 is of another kind, and apr_6 is
  // bob's request on k2, where the first case named ann alone.
  EXPECT_EQ(Value("SELECT string_agg(id || '=' || state, ',' ORDER BY id) FROM approvals"),
            "apr_1=denied,apr_2=denied,apr_3=approved,apr_4=denied,apr_5=pending,apr_6=pending");
  EXPECT_EQ(Value("SELECT decided_by FROM approvals WHERE id = 'apr_2'"), "system:home-approval");
  EXPECT_EQ(Value("SELECT decided_at IS NOT NULL FROM approvals WHERE id = 'apr_4'"), "true");
}

}  // namespace
}  // namespace korvel::store::db
