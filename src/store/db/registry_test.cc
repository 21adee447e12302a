// The registry query file against the migrated schema: appends as the
// control role with their refusals, the head and paging, the statements'
// order, registered handles, the pin, instance keys in the instance scope
// and a person's home reads as the signer role.
#include "store/db/registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/db/net_testing.h"

namespace korvel::store::db::nettest {
namespace {

// Checks the registry queries against a real database, using the control role for writes and the
// signer role for reads. The helpers build valid rows from small numbers, so that a case spoils
// just the one property it is about. Refusals are compared by SQLSTATE, which ties them to the
// kind of constraint or privilege and not to a message text.
class RegistryQueriesTest : public NetQueryTest {
 protected:
  // The one-byte seed sets the hash, so different seeds give different statements. oprev is left
  // absent even for a later oseq, which the inserts below rely on being accepted.
  InsertRegistryStatementParams Statement(uint8_t hash, std::string org, int64_t oseq,
                                          std::string type = "org",
                                          std::string body = R"({"payload":{}})") {
    return {Hash32(hash),
            NamedOrg(org),
            std::move(type),
            oseq,
            std::nullopt,
            ToBytes(body),
            json::RawJson{R"([{"kid":"k1"}])"}};
  }
  // Only the first entry lacks a gprev; for later ones it is a made-up hash, 0x80 + gseq - 1, so
  // entry 1 points to Hash32(0x80) and entry 2 to Hash32(0x81). The single envelope byte repeats
  // gseq, which lets a read be matched to its entry.
  InsertRegistryEntryParams Entry(int64_t gseq, uint8_t statement) {
    std::optional<Bytes> prev;
    if (gseq > 0) prev = Hash32(static_cast<uint8_t>(0x80 + gseq - 1));
    return {gseq,
            prev,
            Hash32(statement),
            At("2024-01-01T00:00:00Z"),
            Bytes{static_cast<uint8_t>(gseq)},
            Bytes{0xaa}};
  }
};

// Builds a small log, reads it back in several ways, and then tries writes that clash with the
// stored rows.
TEST_F(RegistryQueriesTest, AppendsReadBackInSequence) {
  Unscoped(*control_, [&](Tx& tx) {
    EXPECT_TRUE(NoRows(GetRegistryHead(ctx, tx)));
    // The statements go in before the entries that refer to them, and out of org and oseq order,
    // so that the listing has something to sort.
    ASSERT_TRUE(InsertRegistryStatement(ctx, tx, Statement(1, "org_b", 1)));
    ASSERT_TRUE(InsertRegistryStatement(ctx, tx, Statement(2, "org_a", 2)));
    ASSERT_TRUE(InsertRegistryStatement(ctx, tx, Statement(3, "org_a", 1)));
    // Entry g refers to statement g + 1: entries 0, 1 and 2 use the statements 1, 2 and 3 stored
    // above.
    for (int64_t g = 0; g < 3; ++g) ASSERT_TRUE(InsertRegistryEntry(ctx, tx, Entry(g, 1 + g)));
    Result<GetRegistryHeadRow> head = GetRegistryHead(ctx, tx);
    ASSERT_TRUE(head) << Text(head);
    EXPECT_EQ(*head, (GetRegistryHeadRow{2, Bytes{2}}));
    Result<std::vector<ListRegistryEntriesRow>> all = ListRegistryEntries(ctx, tx);
    ASSERT_TRUE(all) << Text(all);
    ASSERT_EQ(all->size(), 3u);
    EXPECT_TRUE((*all)[0].gprev.empty());  // NULL reads as empty
    EXPECT_EQ((*all)[1].gprev, Hash32(0x80));
    // With entries 0 to 2 stored, the pages cover a limit beyond the end, a limit that cuts the
    // list, a start past the last entry, and a limit of 0. The last two must be empty lists and
    // not errors.
    struct Page {
      int64_t from;
      int32_t limit;
      std::vector<int64_t> want;
    } pages[] = {{1, 10, {1, 2}}, {0, 2, {0, 1}}, {3, 10, {}}, {0, 0, {}}};
    for (const Page& p : pages) {
      Result<std::vector<ListRegistryEntriesFromRow>> rows =
          ListRegistryEntriesFrom(ctx, tx, {p.from, p.limit});
      ASSERT_TRUE(rows) << Text(rows);
      std::vector<int64_t> got;
      for (const auto& r : *rows) got.push_back(r.gseq);
      EXPECT_EQ(got, p.want) << p.from << "/" << p.limit;
    }
    Result<std::vector<ListRegistryStatementsRow>> st = ListRegistryStatements(ctx, tx);
    ASSERT_TRUE(st) << Text(st);
    std::vector<std::string> order;
    for (const auto& r : *st) order.push_back(r.org_id.Text() + "#" + std::to_string(r.oseq));
    EXPECT_EQ(order, (std::vector<std::string>{"org_a#1", "org_a#2", "org_b#1"}));
    Result<GetRegistryStatementRow> one = GetRegistryStatement(ctx, tx, Hash32(2));
    ASSERT_TRUE(one) << Text(one);
    EXPECT_EQ(one->sigs, ToBytes(R"([{"kid": "k1"}])"));  // jsonb's own text form
    EXPECT_TRUE(NoRows(GetRegistryStatement(ctx, tx, Hash32(9))));
  });
  // In the order of the cases, 23505 is a unique violation, 23514 a failed check and 23503 a
  // missing foreign key target. Each case keeps its other values valid: "same org sequence" uses
  // the new hash 7 with org_a's taken oseq 2, and "unknown statement" uses the free gseq 3 with
  // statement 9, which was never stored.
  struct Case {
    std::string name;
    std::function<Status(DBTX&)> write;
    std::string sqlstate;
  } cases[] = {
      {"same statement",
       [&](DBTX& tx) { return InsertRegistryStatement(ctx, tx, Statement(1, "org_c", 1)); },
       "23505"},
      {"same org sequence",
       [&](DBTX& tx) { return InsertRegistryStatement(ctx, tx, Statement(7, "org_a", 2)); },
       "23505"},
      {"short hash",
       [&](DBTX& tx) {
         // Dropping one byte breaks the hash's length and nothing else, as both seed 8 and org_c
         // are unused.
         InsertRegistryStatementParams p = Statement(8, "org_c", 1);
         p.hash.pop_back();
         return InsertRegistryStatement(ctx, tx, p);
       },
       "23514"},
      {"same global sequence", [&](DBTX& tx) { return InsertRegistryEntry(ctx, tx, Entry(2, 3)); },
       "23505"},
      {"unknown statement", [&](DBTX& tx) { return InsertRegistryEntry(ctx, tx, Entry(3, 9)); },
       "23503"},
      {"negative sequence", [&](DBTX& tx) { return InsertRegistryEntry(ctx, tx, Entry(-1, 3)); },
       "23514"},
  };
  // Each write gets a transaction of its own, because PostgreSQL refuses further statements in a
  // transaction once one has failed.
  for (const Case& c : cases) {
    Status st = control_->Unscoped(ctx, [&](Tx& tx) { return c.write(tx); });
    EXPECT_EQ(SqlState(st), c.sqlstate) << c.name << ": " << Text(st);
  }
  // The signer reads the log but may not write it.
  Status st = signer_->Unscoped(
      ctx, [&](Tx& tx) { return InsertRegistryStatement(ctx, tx, Statement(10, "org_d", 1)); });
  // 42501 is insufficient privilege: the row itself is valid and new, so the refusal comes from
  // the role.
  EXPECT_EQ(SqlState(st), "42501") << Text(st);
}

// Two orgs with the same handle show that the result is a count, and the zone statement shows that
// a handle in another type of statement is ignored.
TEST_F(RegistryQueriesTest, RegisteredHandlesCountOrgStatements) {
  Unscoped(*control_, [&](Tx& tx) {
    ASSERT_TRUE(InsertRegistryStatement(
        ctx, tx, Statement(0x41, "org_h1", 1, "org", R"({"payload":{"handle":"acme"}})")));
    ASSERT_TRUE(InsertRegistryStatement(
        ctx, tx, Statement(0x42, "org_h2", 1, "org", R"({"payload":{"handle":"acme"}})")));
    ASSERT_TRUE(InsertRegistryStatement(
        ctx, tx, Statement(0x43, "org_h3", 1, "zone", R"({"payload":{"handle":"beta"}})")));
  });
  InInstance(*signer_, [&](Tx& tx) {
    // The fallback of -1 can't be a count, so a failed query is not mistaken for a handle that was
    // never registered.
    EXPECT_EQ(SignerRegisteredHandle(ctx, tx, "acme").value_or(-1), 2);
    EXPECT_EQ(SignerRegisteredHandle(ctx, tx, "beta").value_or(-1), 0);
  });
}

TEST_F(RegistryQueriesTest, ThePinIsOneRowOverwritten) {
  Unscoped(*control_, [&](Tx& tx) {
    EXPECT_TRUE(NoRows(GetRegistryPin(ctx, tx)));
    ASSERT_TRUE(UpsertRegistryPin(ctx, tx, {4, Hash32(4)}));
    // The second write carries a lower gseq on purpose: it must still win, as the upsert keeps the
    // latest write and not the highest sequence.
    ASSERT_TRUE(UpsertRegistryPin(ctx, tx, {2, Hash32(2)}));
    Result<GetRegistryPinRow> pin = GetRegistryPin(ctx, tx);
    ASSERT_TRUE(pin) << Text(pin);
    EXPECT_EQ(*pin, (GetRegistryPinRow{2, Hash32(2)}));
  });
  // Reading the pin back would not show a second row, so the table is counted directly.
  EXPECT_EQ(Value("SELECT count(*) FROM registry_pins"), "1");
}

// The newer controller key is inserted first, so the expected order can come only from created_at.
// The org's key is the oldest controller key and would lead the list if the org filter were lost;
// the dnsauth key does the same for the class filter.
TEST_F(RegistryQueriesTest, InstanceKeysAreTheOnesWithoutAnOrg) {
  std::string org = NewOrg();
  Sql(fmt::format(
      "INSERT INTO signer_keys (ref, org_id, class, backend, public, sealed, escrow_ref, "
      "created_at) VALUES "
      "('ctl-new', NULL, 'controller', 'envelope', '\\x02', '\\x00', 'e', '2024-02-01Z'),"
      "('ctl-old', NULL, 'controller', 'envelope', '\\x01', '\\x00', 'e', '2024-01-01Z'),"
      "('ctl-org', '{}', 'controller', 'envelope', '\\x03', '\\x00', 'e', '2023-01-01Z'),"
      "('dns', NULL, 'dnsauth', 'envelope', '\\x04', '\\x00', 'e', '2023-01-01Z')",
      org));
  InInstance(*signer_, [&](Tx& tx) {
    Result<std::vector<SignerInstanceKeysByClassRow>> keys =
        SignerInstanceKeysByClass(ctx, tx, "controller");
    ASSERT_TRUE(keys) << Text(keys);
    ASSERT_EQ(keys->size(), 2u);
    EXPECT_EQ((*keys)[0].ref + " " + (*keys)[1].ref, "ctl-old ctl-new");
    EXPECT_FALSE((*keys)[1].org_id.has_value());
    EXPECT_EQ((*keys)[1].public_, Bytes{2});
  });
  // Outside the instance scope the instance's keys are hidden.
  SignerInOrg(org, [&](Tx& tx) {
    Result<std::vector<SignerInstanceKeysByClassRow>> keys =
        SignerInstanceKeysByClass(ctx, tx, "controller");
    ASSERT_TRUE(keys) << Text(keys);
    EXPECT_TRUE(keys->empty());
  });
}

// Covers a person without a home org, one with a home, one who was removed, and one who doesn't
// exist.
TEST_F(RegistryQueriesTest, HomeReadsOfAPerson) {
  std::string home = NewOrg();
  Sql(
      fmt::format("INSERT INTO users (id, display_name, ident, home_org) VALUES "
                  "('usr_here', 'H', 'h', NULL), ('usr_live', 'L', 'l', '{}');",
                  home));
  // A visiting account's home org is another instance's.
  Sql("INSERT INTO users (id, display_name, ident, home_org, home_sub, removed_at) VALUES "
      "('usr_gone', 'G', 'g', 'org_home', 'sub-1', '2024-01-01Z');"
      "INSERT INTO user_identities (user_id, issuer, subject) VALUES "
      "('usr_live', 'https://idp', 's1'), ('usr_live', 'https://idp2', 's2')");
  Unscoped(*signer_, [&](Tx& tx) {
    // Only usr_gone tells the two queries apart: the plain read still gives org_home, while the
    // live one finds no row.
    struct Case {
      std::string user;
      std::string home, live;  // "none" for no row, "" for an absent home
    } cases[] = {{"usr_here", "", ""},
                 {"usr_live", home, home},
                 {"usr_gone", "org_home", "none"},
                 {"usr_unknown", "none", "none"}};
    // Folds the outcomes into one string; any error other than no rows becomes its own text, so it
    // fails the comparison visibly.
    auto text = [](const Result<std::optional<std::string>>& r) {
      return NoRows(r) ? std::string("none") : r ? r->value_or("") : Text(r);
    };
    for (const Case& c : cases) {
      EXPECT_EQ(text(SignerUserHome(ctx, tx, c.user)), c.home) << c.user;
      EXPECT_EQ(text(SignerUserLiveHome(ctx, tx, c.user)), c.live) << c.user;
    }
    Result<SignerUserHomeSubRow> here = SignerUserHomeSub(ctx, tx, "usr_here");
    ASSERT_TRUE(here) << Text(here);
    EXPECT_EQ(*here, (SignerUserHomeSubRow{std::nullopt, std::nullopt}));
    Result<SignerUserHomeSubRow> gone = SignerUserHomeSub(ctx, tx, "usr_gone");
    ASSERT_TRUE(gone) << Text(gone);
    EXPECT_EQ(*gone, (SignerUserHomeSubRow{"sub-1", At("2024-01-01T00:00:00Z")}));
    Result<std::vector<SignerUserIdentitiesRow>> ids = SignerUserIdentities(ctx, tx, "usr_live");
    ASSERT_TRUE(ids) << Text(ids);
    // Only the number is checked, since the query promises no order.
    EXPECT_EQ(ids->size(), 2u);
  });
}

}  // namespace
}  // namespace korvel::store::db::nettest
