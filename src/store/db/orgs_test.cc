// The orgs query file against the migrated schema, as the control role:
// creation refusals by index name, the IPv4 range taken once, settings
// upserts, generation bumps against the wall clock, document generations
// and the one current trust document.
#include "store/db/orgs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/org_status.h"
#include "base/test_ids.h"
#include "store/db/core.h"
#include "store/db/instance.h"
#include "store/db/models_orgs.h"
#include "store/db/net_testing.h"

namespace korvel::store::db::nettest {
namespace {

// Runs the org queries against a real database, with helpers that open a transaction for one org
// at a time. InOrg is used for work that should succeed, and TryInOrg hands back the status of
// work expected to fail. PostgreSQL aborts a transaction at its first error, so each refusal gets
// a transaction of its own. Refusals are told apart by SQLSTATE: 23505 is a unique breach, 23503 a
// foreign key, 23514 a check and 23P01 an exclusion constraint. Sql and Value reach the tables
// directly, to set up or inspect what the typed queries do not expose.
class OrgsQueriesTest : public NetQueryTest {};

// The unit matches the generation numbers, so the two can be compared directly.
int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Each refused case breaks a single rule, so the constraint name shows which one answered.
TEST_F(OrgsQueriesTest, CreatingAnOrgRefusesHeldPrefixesAndHandlesByIndexName) {
  std::string held = NewOrg();  // holds its /48 and handle
  std::string held_prefix = Value(fmt::format("SELECT v6_prefix FROM orgs WHERE id = '{}'", held));
  std::string held_handle = Value(fmt::format("SELECT handle FROM orgs WHERE id = '{}'", held));
  struct Case {
    std::string name, id, handle, prefix, sqlstate, constraint;
  } cases[] = {
      {"new", "org_new1", "new1", "fd01::/48", "", ""},
      {"held /48", "org_new2", "new2", held_prefix, "23505", "orgs_v6_prefix"},
      {"held handle", "org_new3", held_handle, "fd03::/48", "23505", "orgs_handle"},
      {"no directory row", "org_new4", "", "fd04::/48", "23503", "orgs_id_fkey"},
  };
  for (const Case& c : cases) {
    Context founding = Founding(ctx, c.id);
    // Keeps the result of InsertOrg apart from that of the whole transaction, so a failure in a
    // helper step is not taken for the refusal under test.
    Status inner;
    Status st = control_->InOrg(founding, c.id, [&](Tx& tx) -> Status {
      // The directory row is left out for the held handle, so that InsertOrg is the statement that
      // meets the conflict, and for the empty handle, which stands for the case without a
      // directory row.
      if (!c.handle.empty() && c.handle != held_handle) {
        KORVEL_TRY(InsertOrgHandle(founding, tx, {NamedOrg(c.id), c.handle}));
      }
      inner = InsertOrg(founding, tx,
                        {c.id, c.handle.empty() ? "none" : c.handle, "New", Prefix(c.prefix),
                         std::nullopt, "korvel"});
      // The transaction is already aborted after a refusal, so the reads below would fail for that
      // reason alone.
      if (!inner) return inner;
      KORVEL_TRY(InitGeneration(founding, tx, c.id));
      Result<Org> o = GetOrg(founding, tx, NamedOrg(c.id));
      if (!o) return Fail(o.error());
      // InsertOrg passes none of these four values, so this pins the column defaults.
      EXPECT_EQ(Text(o->status) + " " + Text(o->registry_state) + " " + o->ring + " " +
                    (o->owner_less ? "ownerless" : "owned"),
                "active unregistered main owned");
      EXPECT_FALSE(o->anchor_kid || o->v4_prefix);
      return Status();
    });
    EXPECT_EQ(SqlState(inner), c.sqlstate) << c.name << ": " << Text(inner);
    EXPECT_EQ(Constraint(inner), c.constraint) << c.name;
    // The transaction as a whole must succeed for the new org and fail for every refused one.
    EXPECT_EQ(bool(st), c.sqlstate.empty()) << c.name << ": " << Text(st);
  }
}

// The queries ask for the other org by its right id, so finding no row shows that the
// transaction's org limits what is visible.
TEST_F(OrgsQueriesTest, RowsOfAnotherOrgAreInvisible) {
  std::string a = NewOrg(), b = NewOrg();
  InOrg(a, [&](Tx& tx) {
    EXPECT_TRUE(GetOrg(ctx, tx, NamedOrg(a)));
    EXPECT_TRUE(NoRows(GetOrg(ctx, tx, NamedOrg(b))));
    EXPECT_TRUE(NoRows(GetGeneration(ctx, tx, b)));
    // The update cannot see the row either, so it returns no generation and leaves the other org's
    // number alone.
    EXPECT_TRUE(NoRows(BumpGeneration(ctx, tx, b)));
  });
}

TEST_F(OrgsQueriesTest, TheIPv4RangeIsTakenOnce) {
  std::string org = NewOrg();
  InOrg(org, [&](Tx& tx) {
    // The fallback of -1 keeps a failed call apart from a count of 0.
    EXPECT_EQ(SetOrgV4Prefix(ctx, tx, {org, Prefix("100.64.0.0/20")}).value_or(-1), 1);
    EXPECT_EQ(SetOrgV4Prefix(ctx, tx, {org, Prefix("100.64.16.0/20")}).value_or(-1), 0);
    Result<Org> o = GetOrg(ctx, tx, NamedOrg(org));
    ASSERT_TRUE(o) << Text(o);
    EXPECT_EQ(o->v4_prefix, Prefix("100.64.0.0/20"));
  });
}

TEST_F(OrgsQueriesTest, SettingsKeepOneRowPerKeyAndPrefixesRefuseOverlaps) {
  std::string org = NewOrg();
  InOrg(org, [&](Tx& tx) {
    ASSERT_TRUE(
        SetOrgSetting(ctx, tx, {ParsedOrg(org), "dormant_after", json::RawJson{R"("720h")"}}));
    // The same key again: one row must remain, holding the later value.
    ASSERT_TRUE(
        SetOrgSetting(ctx, tx, {ParsedOrg(org), "dormant_after", json::RawJson{R"("24h")"}}));
    Result<std::vector<ListOrgSettingsRow>> s = ListOrgSettings(ctx, tx, org);
    ASSERT_TRUE(s) << Text(s);
    ASSERT_EQ(s->size(), 1u);
    EXPECT_EQ((*s)[0].value.text, R"("24h")");
    // The higher range goes in first, so finding site:a at the front below proves the sorting and
    // not the insertion order.
    ASSERT_TRUE(InsertPrefix(ctx, tx, {ParsedOrg(org), Prefix("100.64.1.0/24"), "site:b"}));
    ASSERT_TRUE(InsertPrefix(ctx, tx, {ParsedOrg(org), Prefix("100.64.0.0/24"), "site:a"}));
    Result<std::vector<ListPrefixesRow>> p = ListPrefixes(ctx, tx, org);
    ASSERT_TRUE(p) << Text(p);
    ASSERT_EQ(p->size(), 2u);
    EXPECT_EQ((*p)[0].purpose, "site:a");
  });
  Status st = TryInOrg(org, [&](Tx& tx) {
    return InsertPrefix(ctx, tx, {ParsedOrg(org), Prefix("100.64.0.128/25"), "site:c"});
  });
  EXPECT_EQ(SqlState(st), "23P01") << Text(st);
  InOrg(org, [&](Tx& tx) {
    // One row deleted shows that the refused insert left site:a in place.
    EXPECT_EQ(DeletePrefixByPurpose(ctx, tx, {ParsedOrg(org), "site:a"}).value_or(-1), 1);
  });
}

TEST_F(OrgsQueriesTest, GenerationBumpsFollowTheWallClockAndNeverRepeat) {
  std::string org = NewOrg();
  InOrg(org, [&](Tx& tx) {
    ASSERT_TRUE(InitGeneration(ctx, tx, org));  // the row exists: left alone
    EXPECT_EQ(GetGeneration(ctx, tx, org).value_or(-1), 0);
    int64_t before = NowMicros();
    Result<int64_t> first = BumpGeneration(ctx, tx, org);
    Result<int64_t> second = BumpGeneration(ctx, tx, org);
    ASSERT_TRUE(first && second) << Text(first) << Text(second);
    // The database and the test may read different clocks, so five seconds of difference are
    // allowed.
    EXPECT_GE(*first, before - 5'000'000);  // the clock, give or take a little skew
    // Both bumps share a transaction, where now() would stand still; the second must still be
    // higher.
    EXPECT_GT(*second, *first);
    EXPECT_EQ(GetGeneration(ctx, tx, org).value_or(-1), *second);
  });
  // A stored generation ahead of the clock moves by one.
  int64_t ahead = NowMicros() + 3'600'000'000;
  // One hour ahead, as 3600 seconds are 3600000000 microseconds, so the clock cannot win and only
  // the step of one shows.
  Sql(fmt::format("UPDATE generations SET gen = {} WHERE org_id = '{}'", ahead, org));
  InOrg(org, [&](Tx& tx) {
    EXPECT_EQ(BumpGeneration(ctx, tx, org).value_or(-1), ahead + 1);
    EXPECT_EQ(BumpGeneration(ctx, tx, org).value_or(-1), ahead + 2);
  });
}

// Checks both branches of the upsert: the insert that starts at the clock and the update that must
// leave foreign columns untouched.
TEST_F(OrgsQueriesTest, DocGensRiseAndLeaveApplyAndOwnCasAlone) {
  std::string org = NewOrg();
  std::string dev = NewDevice(org);
  int64_t first = 0;
  InOrg(org, [&](Tx& tx) {
    // Before the first upsert the answer is the no-rows error, not a generation of 0.
    EXPECT_TRUE(NoRows(GetDocGen(ctx, tx, {ParsedOrg(org), dev, "config"})));
    int64_t before = NowMicros();
    Result<int64_t> g = UpsertDocGen(ctx, tx, {ParsedOrg(org), dev, "config", "fp1"});
    ASSERT_TRUE(g) << Text(g);
    EXPECT_GE(*g, before - 5'000'000);
    EXPECT_LE(*g, NowMicros() + 5'000'000);
    first = *g;
  });
  // Puts the stored number an hour ahead and fills two columns that the upsert does not name.
  Sql(
      fmt::format("UPDATE doc_gens SET gen = gen + 3600000000, apply = 'held', "
                  "own_cas = '{{ca_1}}' WHERE device_id = '{}'",
                  dev));
  InOrg(org, [&](Tx& tx) {
    Result<int64_t> g = UpsertDocGen(ctx, tx, {ParsedOrg(org), dev, "config", "fp2"});
    ASSERT_TRUE(g) << Text(g);
    // The hour added by hand plus one for the upsert: 3600000000 + 1 above the first number.
    EXPECT_EQ(*g, first + 3'600'000'001);
    Result<GetDocGenRow> row = GetDocGen(ctx, tx, {ParsedOrg(org), dev, "config"});
    ASSERT_TRUE(row) << Text(row);
    EXPECT_EQ(row->fp, "fp2");
    Result<std::vector<ListDocGensRow>> all = ListDocGens(ctx, tx, org);
    ASSERT_TRUE(all) << Text(all);
    // The second upsert replaced the row for this device and kind, so the list has not grown.
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ((*all)[0].kind, "config");
  });
  EXPECT_EQ(Value(fmt::format("SELECT apply || ' ' || own_cas::text FROM doc_gens WHERE "
                              "device_id = '{}'",
                              dev)),
            "held {ca_1}");
}

TEST_F(OrgsQueriesTest, TrustDocumentsKeepAtMostOneCurrent) {
  std::string org = NewOrg();
  InOrg(org, [&](Tx& tx) {
    // The fallback is 0 here because -1 is the expected answer, and a failed call must not pass
    // for it.
    EXPECT_EQ(GetMaxTrustEpoch(ctx, tx, org).value_or(0), -1);
    EXPECT_TRUE(NoRows(GetCurrentTrustDoc(ctx, tx, ParsedOrg(org))));
    ASSERT_TRUE(InsertTrustDoc(ctx, tx, {ParsedOrg(org), 0, Bytes{1}, "ctl_a", "current"}));
    // A staged document may stand beside the current one; only a second current one is refused.
    ASSERT_TRUE(InsertTrustDoc(ctx, tx, {ParsedOrg(org), 1, Bytes{2}, "ctl_a", "staged"}));
  });
  struct Case {
    std::string name;
    std::function<Status(DBTX&)> write;
    std::string sqlstate;
  } cases[] = {
      {"second current",
       [&](DBTX& tx) {
         // Epoch 2 is free, so the refusal can only come from the rule of one current document.
         return InsertTrustDoc(ctx, tx, {ParsedOrg(org), 2, Bytes{3}, "ctl_a", "current"});
       },
       "23505"},
      {"promote beside the current",
       [&](DBTX& tx) {
         // Epoch 0 is still current, so promoting epoch 1 without superseding first breaks the
         // same rule.
         return PromoteTrustDoc(ctx, tx, {ParsedOrg(org), 1});
       },
       "23505"},
      {"same epoch",
       [&](DBTX& tx) {
         // Staged, so the repeated epoch is the only thing wrong.
         return InsertTrustDoc(ctx, tx, {ParsedOrg(org), 1, Bytes{3}, "ctl_a", "staged"});
       },
       "23505"},
      {"negative epoch",
       [&](DBTX& tx) {
         return InsertTrustDoc(ctx, tx, {ParsedOrg(org), -2, Bytes{3}, "ctl_a", "staged"});
       },
       "23514"},
      {"unknown state",
       [&](DBTX& tx) {
         return InsertTrustDoc(ctx, tx, {ParsedOrg(org), 5, Bytes{3}, "ctl_a", "old"});
       },
       "23514"},
  };
  for (const Case& c : cases) {
    // Each failed write is rolled back, so every case starts from epoch 0 current and epoch 1
    // staged.
    Status st = TryInOrg(org, [&](Tx& tx) { return c.write(tx); });
    EXPECT_EQ(SqlState(st), c.sqlstate) << c.name << ": " << Text(st);
  }
  // Superseding first keeps the rule true at every statement.
  InOrg(org, [&](Tx& tx) {
    ASSERT_TRUE(SupersedeCurrentTrustDoc(ctx, tx, org));
    ASSERT_TRUE(PromoteTrustDoc(ctx, tx, {ParsedOrg(org), 1}));
    Result<GetCurrentTrustDocRow> cur = GetCurrentTrustDoc(ctx, tx, ParsedOrg(org));
    ASSERT_TRUE(cur) << Text(cur);
    EXPECT_EQ(cur->epoch, 1);
    // The envelope stored with epoch 1, which shows that promotion changes the state and keeps the
    // content.
    EXPECT_EQ(cur->envelope, Bytes{2});
    Result<GetCurrentTrustSinceRow> since = GetCurrentTrustSince(ctx, tx, org);
    ASSERT_TRUE(since) << Text(since);
    EXPECT_EQ(since->epoch, 1);
    Result<GetTrustDocRow> old = GetTrustDoc(ctx, tx, {ParsedOrg(org), 0});
    ASSERT_TRUE(old) << Text(old);
    // The replaced document stays readable by its epoch; only its state has changed.
    EXPECT_EQ(old->state, "superseded");
    // Superseding and promoting add no epoch, so the highest is still 1.
    EXPECT_EQ(GetMaxTrustEpoch(ctx, tx, org).value_or(0), 1);
  });
}

TEST_F(OrgsQueriesTest, UpdatesOfTheOrgRow) {
  std::string org = NewOrg();
  std::string kid = NewKey();
  InOrg(org, [&](Tx& tx) {
    ASSERT_TRUE(SetOrgAnchor(ctx, tx, {org, kid}));
    ASSERT_TRUE(SetOrgDisplayName(ctx, tx, {org, "Renamed"}));
    ASSERT_TRUE(SetOrgStatus(ctx, tx, {ParsedOrg(org), OrgStatus::kSuspended}));
    Result<Org> o = GetOrg(ctx, tx, NamedOrg(org));
    ASSERT_TRUE(o) << Text(o);
    EXPECT_EQ(o->anchor_kid, kid);
    EXPECT_EQ(o->display_name + " " + Text(o->status), "Renamed suspended");
    // Writing the empty value must take the anchor away again, not leave the old one.
    ASSERT_TRUE(SetOrgAnchor(ctx, tx, {org, std::nullopt}));
    EXPECT_FALSE(GetOrg(ctx, tx, NamedOrg(org))->anchor_kid.has_value());
  });
  // The column itself refuses a text outside the list, whatever writes it.
  Status st = TryInOrg(org, [&](Tx& tx) -> Status {
    // Plain SQL is used because SetOrgStatus takes the enum and so cannot be handed the text gone.
    KORVEL_TRY(tx.Exec(ctx, "UPDATE orgs SET status = $2 WHERE id = $1", Args(org, "gone")));
    return Ok();
  });
  EXPECT_EQ(SqlState(st), "23514") << Text(st);
}

}  // namespace
}  // namespace korvel::store::db::nettest
