// The instance query file against the migrated schema, as the control role
// in an unscoped transaction: the instance row's upsert, the handle
// directory with released handles, identity keys recorded once with their
// counters, burnt NAT prefixes and registered zones.
#include "store/db/instance.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/db/net_testing.h"

namespace korvel::store::db::nettest {
namespace {

// Runs the instance statements against a real PostgreSQL schema, so constraints and conflict
// clauses are tested along with the typed functions. Each test writes and reads back inside
// Unscoped transactions of the control role, and seeds through Sql what the query file has no
// statement for. Writes expected to fail get a transaction of their own, since PostgreSQL refuses
// further statements in one that has failed. Their SQLSTATE is then compared: 23514 is a check
// violation, 23505 a unique violation.
class InstanceQueriesTest : public NetQueryTest {};

// Goes from an empty table to a filled one, because the setters behave differently in each: they
// report 0 rows before the first upsert and 1 after it.
TEST_F(InstanceQueriesTest, TheInstanceRowKeepsItsControllerId) {
  Unscoped(*control_, [&](Tx& tx) {
    EXPECT_TRUE(NoRows(GetInstance(ctx, tx)));
    EXPECT_TRUE(NoRows(GetHomeApprovalSource(ctx, tx)));
    EXPECT_TRUE(NoRows(GetHomeOldClients(ctx, tx)));
    // The -1 fallback keeps a failed statement apart from a successful update that matched no row.
    EXPECT_EQ(SetHomeApprovalSource(ctx, tx, "signed").value_or(-1), 0);
    EXPECT_EQ(SetHomeOldClients(ctx, tx, "refuse").value_or(-1), 0);
    ASSERT_TRUE(UpsertInstance(ctx, tx, {"ctl_one", {"https://a"}, {"kid1"}}));
    // The second upsert differs in every field, so the comparison below shows which ones a
    // conflict replaces: urls and kids change, ctl_one stays.
    ASSERT_TRUE(UpsertInstance(ctx, tx, {"ctl_two", {"https://b", "https://c"}, {"kid2"}}));
    Result<GetInstanceRow> i = GetInstance(ctx, tx);
    ASSERT_TRUE(i) << Text(i);
    EXPECT_EQ(*i, (GetInstanceRow{"ctl_one", {"https://b", "https://c"}, {"kid2"}}));
    EXPECT_EQ(SetHomeApprovalSource(ctx, tx, "signed").value_or(-1), 1);
    EXPECT_EQ(SetHomeAuditClean(ctx, tx, "build-7").value_or(-1), 1);
    EXPECT_EQ(SetHomeOldClients(ctx, tx, "refuse").value_or(-1), 1);
    Result<GetHomeApprovalSourceRow> h = GetHomeApprovalSource(ctx, tx);
    ASSERT_TRUE(h) << Text(h);
    EXPECT_EQ(*h, (GetHomeApprovalSourceRow{"signed", "build-7"}));
    EXPECT_EQ(GetHomeOldClients(ctx, tx).value_or(""), "refuse");
  });
  // Needs the row committed above: an update that matches no row would never reach the check on
  // the value.
  Status st = control_->Unscoped(
      ctx, [&](Tx& tx) { return StatusOf(SetHomeApprovalSource(ctx, tx, "maybe")); });
  EXPECT_EQ(SqlState(st), "23514") << Text(st);
}

TEST_F(InstanceQueriesTest, ReleasedHandlesAreNeverFoundAndListFirst) {
  Unscoped(*control_, [&](Tx& tx) {
    ASSERT_TRUE(InsertOrgHandle(ctx, tx, {NamedOrg("org_b"), "bravo"}));
    ASSERT_TRUE(InsertOrgHandle(ctx, tx, {NamedOrg("org_a"), "alpha"}));
    ASSERT_TRUE(InsertOrgHandle(ctx, tx, {NamedOrg("org_z"), "zulu"}));
  });
  // Releasing keeps the org's row and only clears its handle, which is why the list and the count
  // below still include org_z.
  Sql("UPDATE org_handles SET handle = NULL WHERE org_id = 'org_z'");
  Unscoped(*control_, [&](Tx& tx) {
    EXPECT_TRUE(NoRows(GetOrgHandle(ctx, tx, "zulu")));
    Result<GetOrgHandleRow> a = GetOrgHandle(ctx, tx, "alpha");
    ASSERT_TRUE(a) << Text(a);
    EXPECT_EQ(a->org_id.Text(), "org_a");
    Result<std::vector<ListOrgHandlesRow>> all = ListOrgHandles(ctx, tx);
    ASSERT_TRUE(all) << Text(all);
    // org_z comes first because its NULL is listed and sorted as an empty string, ahead of alpha
    // and bravo. Insertion order was b, a, z, so the order must come from the query.
    EXPECT_EQ(*all, (std::vector<ListOrgHandlesRow>{{NamedOrg("org_z"), ""},
                                                    {NamedOrg("org_a"), "alpha"},
                                                    {NamedOrg("org_b"), "bravo"}}));
    EXPECT_EQ(CountOrgHandles(ctx, tx).value_or(-1), 3);
    // The released handle is free for another org.
    ASSERT_TRUE(InsertOrgHandle(ctx, tx, {NamedOrg("org_y"), "zulu"}));
  });
  // In turn: org_a already has a row, alpha is already taken, and -bad breaks the check on a
  // handle's form. The first two use values that are otherwise acceptable, so only uniqueness can
  // refuse them.
  struct Case {
    InsertOrgHandleParams p;
    std::string sqlstate;
  } cases[] = {{{NamedOrg("org_a"), "other"}, "23505"},
               {{NamedOrg("org_c"), "alpha"}, "23505"},
               {{NamedOrg("org_c"), "-bad"}, "23514"}};
  for (const Case& c : cases) {
    Status st = control_->Unscoped(ctx, [&](Tx& tx) { return InsertOrgHandle(ctx, tx, c.p); });
    EXPECT_EQ(SqlState(st), c.sqlstate)
        << c.p.org_id.Text() << "/" << c.p.handle << ": " << Text(st);
  }
}

// Follows one key through insert, counter update, repeated insert and blocking, then tries values
// that the table's checks must refuse.
TEST_F(InstanceQueriesTest, AnIdentityKeyIsRecordedOnceWithItsFirstKind) {
  // Both kids are made outside the lambda, because the refused counter writes further down use kid
  // again after the first transaction has ended.
  std::string kid = Kid(Serial()), bare = Kid(Serial());
  Unscoped(*control_, [&](Tx& tx) {
    Result<InsertIdentityKeyIfAbsentRow> first =
        InsertIdentityKeyIfAbsent(ctx, tx, {kid, "ed25519", Bytes{1}, "tpm"});
    ASSERT_TRUE(first) << Text(first);
    EXPECT_EQ(*first, (InsertIdentityKeyIfAbsentRow{kid, "ed25519", Bytes{1}, "active", 0, 0}));
    // Moves the counter off its initial 0 and 0, so that the repeated insert can show it doesn't
    // reset them. The bitmap 0b101 reads back as 5.
    ASSERT_TRUE(SetIdentityKeyCounter(ctx, tx, {kid, 42, 0b101}));
    // A second insert returns the stored row, not its own arguments.
    Result<InsertIdentityKeyIfAbsentRow> again =
        InsertIdentityKeyIfAbsent(ctx, tx, {kid, "es256", Bytes{2}, "software"});
    ASSERT_TRUE(again) << Text(again);
    EXPECT_EQ(*again, (InsertIdentityKeyIfAbsentRow{kid, "ed25519", Bytes{1}, "active", 42, 5}));
    Result<LockIdentityKeyCounterRow> locked = LockIdentityKeyCounter(ctx, tx, NamedKey(kid));
    ASSERT_TRUE(locked) << Text(locked);
    EXPECT_EQ(locked->ctr_hwm, 42);
    Result<GetIdentityKeyRow> k = GetIdentityKey(ctx, tx, NamedKey(kid));
    ASSERT_TRUE(k) << Text(k);
    // The repeated insert asked for software; the kind stays what the first insert stored.
    EXPECT_EQ(k->kind, "tpm");
    // An empty kind is the way to say none: it is stored as NULL and read back as nullopt, not as
    // an empty string.
    ASSERT_TRUE(InsertIdentityKeyIfAbsent(ctx, tx, {bare, "es256", Bytes{3}, ""}));
    EXPECT_EQ(GetIdentityKey(ctx, tx, NamedKey(bare))->kind, std::nullopt);
    ASSERT_TRUE(SetIdentityKeyStatus(ctx, tx, {kid, "blocked"}));
    EXPECT_EQ(GetIdentityKey(ctx, tx, NamedKey(kid))->status, IdentityKeyStatus::kBlocked);
    EXPECT_TRUE(NoRows(LockIdentityKeyCounter(ctx, tx, NamedKey(Kid(Serial())))));
  });
  // Each case has one bad value and expects a check violation; the name tells in a failure which
  // one it was.
  struct Case {
    std::string name;
    std::function<Status(DBTX&)> write;
  } cases[] = {
      {"high-water mark 2^62",
       [&](DBTX& tx) {
         // 2^62 fits in int64_t, so it is the table that refuses it and not the conversion. The
         // key must already exist, as an update without a matching row checks nothing.
         return SetIdentityKeyCounter(ctx, tx, {kid, int64_t{1} << 62, 0});
       }},
      {"negative mark",
       [&](DBTX& tx) {
         return SetIdentityKeyCounter(ctx, tx, {kid, -1, 0});
       }},
      {"kid form",
       [&](DBTX& tx) {
         return StatusOf(InsertIdentityKeyIfAbsent(ctx, tx, {"kBAD", "ed25519", Bytes{1}, ""}));
       }},
      {"algorithm",
       [&](DBTX& tx) {
         return StatusOf(InsertIdentityKeyIfAbsent(ctx, tx, {Kid(Serial()), "rsa", Bytes{1}, ""}));
       }},
      {"kind",
       [&](DBTX& tx) {
         return StatusOf(
             InsertIdentityKeyIfAbsent(ctx, tx, {Kid(Serial()), "ed25519", Bytes{1}, "usb"}));
       }},
  };
  for (const Case& c : cases) {
    Status st = control_->Unscoped(ctx, [&](Tx& tx) { return c.write(tx); });
    EXPECT_EQ(SqlState(st), "23514") << c.name << ": " << Text(st);
  }
}

// Covers the two lookups that only report whether something is present, each with a value that
// matches and one that doesn't.
TEST_F(InstanceQueriesTest, BurntPrefixesAndRegisteredZones) {
  Sql("INSERT INTO nat_prefixes_burnt (prefix) VALUES ('2001:db8:1::/64')");
  // Two zone statements from different orgs share a.example, giving a count of 2. The third names
  // b.example but has type org, so it tests the type filter alone. Each repeat builds a distinct
  // 32-byte hash.
  Sql(R"sql(INSERT INTO registry_statements (hash, org_id, type, oseq, body, sigs) VALUES
    (decode(repeat('01', 32), 'hex'), 'org_a', 'zone', 1,
     convert_to('{"payload":{"zone":"a.example"}}', 'UTF8'), '[]'),
    (decode(repeat('02', 32), 'hex'), 'org_b', 'zone', 1,
     convert_to('{"payload":{"zone":"a.example"}}', 'UTF8'), '[]'),
    (decode(repeat('03', 32), 'hex'), 'org_c', 'org', 1,
     convert_to('{"payload":{"zone":"b.example"}}', 'UTF8'), '[]'))sql");
  Unscoped(*control_, [&](Tx& tx) {
    EXPECT_EQ(NATPrefixBurnt(ctx, tx, Prefix("2001:db8:1::/64")).value_or(false), true);
    // The fallback is the opposite of the expected answer, so a failed query can't pass as "not
    // burnt".
    EXPECT_EQ(NATPrefixBurnt(ctx, tx, Prefix("2001:db8:2::/64")).value_or(true), false);
    EXPECT_EQ(RegisteredZone(ctx, tx, "a.example").value_or(-1), 2);
    EXPECT_EQ(RegisteredZone(ctx, tx, "b.example").value_or(-1), 0);  // not a zone statement
  });
}

}  // namespace
}  // namespace korvel::store::db::nettest
