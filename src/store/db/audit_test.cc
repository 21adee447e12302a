// The audit statements against PostgreSQL as the control role: the chain
// head, the refusals of the table and its row security, the filters and
// orders of the paged reads.
#include "store/db/audit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/db/fed_testing.h"
#include "store/db/models_fed.h"

namespace korvel::store::db {
namespace {

using namespace fedtest;

// The fixture builds lines with fixed hashes; the table accepts them without a true chain, so each
// test sets only the fields it looks at.
class AuditQueryTest : public FedQueryTest {
 protected:
  // The verb comes before the actor here, but the row takes the actor first; both are strings, so
  // a swap would compile. prev_hash is absent and hash is the same Hash32(1) for each line unless
  // a test sets them.
  InsertAuditParams Line(const std::string& org, Time ts, std::string verb,
                         std::string actor = "user:usr_1", std::string subject = "dev_1") {
    return {org,    ts,           std::move(actor), std::move(verb), std::move(subject),
            {"{}"}, std::nullopt, Hash32(1)};
  }
  // Inserts the lines in order; returns their ids.
  std::vector<int64_t> Insert(const std::string& org, const std::vector<InsertAuditParams>& lines) {
    std::vector<int64_t> ids;
    // The ASSERT macros return from the enclosing function and need it to be void. The lambda is,
    // which leaves Insert free to return the ids.
    InOrg(org, [&](Tx& tx) {
      for (const InsertAuditParams& p : lines) {
        auto id = InsertAudit(ctx, tx, p);
        ASSERT_TRUE(id) << Text(id);
        ids.push_back(*id);
      }
    });
    return ids;
  }
  // Reduces lines to their ids in the order read, so one comparison checks both the selection and
  // the sort.
  static std::vector<int64_t> Ids(const std::vector<Audit>& lines) {
    std::vector<int64_t> ids;
    for (const Audit& a : lines) ids.push_back(a.id);
    return ids;
  }
};

// Follows one org's chain from empty to two lines inside a single transaction, so each read sees
// the inserts made before it.
TEST_F(AuditQueryTest, HeadIsTheNewestLineAndTheFirstLineHasNoPrevious) {
  KORVEL_REQUIRE_PG();
  std::string org = NewOrg();
  InOrg(org, [&](Tx& tx) {
    // An empty chain is reported as no rows, not as a row with id 0.
    EXPECT_TRUE(NoRows(GetAuditHead(ctx, tx, org)));
    // Members reordered and a duplicate dropped: the stored form is the
    // database's own.
    InsertAuditParams first = Line(org, At("2026-03-01T10:00:00.123456Z"), "org.create");
    // jsonb keeps the last value of a repeated key and orders the keys itself, so this text is
    // read back as {"a": 3, "b": 1}. Anything computed over the detail has to use that stored
    // form, not the text sent in.
    first.detail = {R"({"b":1,"a":2,"a":3})"};
    auto id1 = InsertAudit(ctx, tx, first);
    ASSERT_TRUE(id1) << Text(id1);
    InsertAuditParams second = Line(org, At("2026-03-01T10:00:01Z"), "device.revoke");
    // Links to the first line by hand: Line gave that one Hash32(1).
    second.prev_hash = Hash32(1);
    second.hash = Hash32(2);
    auto id2 = InsertAudit(ctx, tx, second);
    ASSERT_TRUE(id2) << Text(id2);
    EXPECT_GT(*id2, *id1);

    auto head = GetAuditHead(ctx, tx, org);
    ASSERT_TRUE(head) << Text(head);
    // Both id and hash must be those of the second line; the first line's hash would fail here.
    EXPECT_EQ(*head, (GetAuditHeadRow{*id2, Hash32(2)}));

    auto all = ListAudit(ctx, tx, {org, 0, 10});
    ASSERT_TRUE(all) << Text(all);
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[0].prev_hash, std::nullopt);
    EXPECT_EQ((*all)[0].detail.text, R"({"a": 3, "b": 1})");
    // The first line's time has six fractional digits, the finest PostgreSQL stores, so equality
    // shows that no precision is lost on the way.
    EXPECT_EQ((*all)[0].ts, first.ts);
    EXPECT_EQ((*all)[1].prev_hash, Hash32(1));
  });
}

// Writes a real instance line and then reads with an absent org. SQL equality with null is never
// true, so the reads find nothing although the line exists.
TEST_F(AuditQueryTest, AnAbsentOrgMatchesNoLine) {
  KORVEL_REQUIRE_PG();
  InInstance([&](Tx& tx) {
    InsertAuditParams line =
        Line("", At("2026-03-01T10:00:00Z"), "instance.boot", "operator:local");
    // Line always fills org_id from its string, so the absent org has to be set afterwards.
    line.org_id = std::nullopt;
    auto id = InsertAudit(ctx, tx, line);
    ASSERT_TRUE(id) << Text(id);
    EXPECT_TRUE(NoRows(GetAuditHead(ctx, tx, std::nullopt)));
    auto page = ListAudit(ctx, tx, {std::nullopt, 0, 10});
    ASSERT_TRUE(page) << Text(page);
    EXPECT_TRUE(page->empty());
    // Verb, subject ("dev_1" is Line's default) and time all fit the inserted line. Only the null
    // org keeps the count at 0.
    auto n = CountAuditSince(ctx, tx,
                             {std::nullopt, "instance.boot", "dev_1", At("2026-01-01T00:00:00Z")});
    ASSERT_TRUE(n) << Text(n);
    EXPECT_EQ(*n, 0);
  });
}

// Separates two kinds of refusal by SQLSTATE: 23514 is a check constraint on the row's content,
// 42501 is a lack of privilege, which row security also raises.
TEST_F(AuditQueryTest, RefusedLines) {
  KORVEL_REQUIRE_PG();
  std::string org = NewOrg();
  std::string other = NewOrg();
  Time ts = At("2026-03-01T10:00:00Z");
  struct Case {
    const char* name;
    InsertAuditParams line;
    const char* sqlstate;
  };
  InsertAuditParams no_org = Line(org, ts, "x.y");
  no_org.org_id = std::nullopt;
  const Case cases[] = {
      {"api_key actor", Line(org, ts, "key.use", "api_key:abc"), "23514"},
      {"bare actor", Line(org, ts, "x.y", "someone"), "23514"},
      {"each actor word", Line(org, ts, "x.y", "system:reaper"), ""},
      {"another org's line", Line(other, ts, "x.y"), "42501"},
      {"no org outside the instance", no_org, "42501"},
  };
  for (const Case& c : cases) {
    // Each case runs in its own TryInOrg call, because after an error PostgreSQL refuses further
    // statements in the same transaction.
    Status st = TryInOrg(org, [&](Tx& tx) { return StatusOf(InsertAudit(ctx, tx, c.line)); });
    EXPECT_EQ(SqlState(st), c.sqlstate) << c.name << ": " << Text(st);
  }
}

TEST_F(AuditQueryTest, FilteredPages) {
  KORVEL_REQUIRE_PG();
  std::string org = NewOrg();
  std::vector<int64_t> id =
      Insert(org, {
                      Line(org, At("2026-03-01T10:00:00Z"), "device"),                       // 0
                      Line(org, At("2026-03-01T10:00:01Z"), "device.revoke"),                // 1
                      Line(org, At("2026-03-01T10:00:02Z"), "devices.x", "user:usr_2"),      // 2
                      Line(org, At("2026-03-01T10:00:03Z"), "deviceX.y"),                    // 3
                      Line(org, At("2026-03-01T10:00:04Z"), "device.rename.done", "key:k"),  // 4
                  });
  // The window spans the whole day of the lines, so ts decides nothing except in the case that
  // narrows it.
  Time from = At("2026-03-01T00:00:00Z"), to = At("2026-03-02T00:00:00Z");
  struct Case {
    const char* name;
    ListAuditFilteredParams p;
    // The database assigns the ids, so the table names lines by position and the loop turns these
    // into ids.
    std::vector<int> want;  // indexes into id
  };
  const Case cases[] = {
      {"no filter, newest first",
       {org, "", "", from, to, 0, INT64_MAX, false, 10},
       {4, 3, 2, 1, 0}},
      {"no filter, ascending", {org, "", "", from, to, 0, INT64_MAX, true, 10}, {0, 1, 2, 3, 4}},
      {"limit", {org, "", "", from, to, 0, INT64_MAX, false, 2}, {4, 3}},
      {"verb family", {org, "", "device", from, to, 0, INT64_MAX, true, 10}, {0, 1, 4}},
      {"exact verb", {org, "", "device.revoke", from, to, 0, INT64_MAX, true, 10}, {1}},
      {"actor", {org, "user:usr_2", "", from, to, 0, INT64_MAX, true, 10}, {2}},
      {"actor and verb", {org, "key:k", "device", from, to, 0, INT64_MAX, true, 10}, {4}},
      {"window includes its start and excludes its end",
       {org, "", "", At("2026-03-01T10:00:01Z"), At("2026-03-01T10:00:03Z"), 0, INT64_MAX, true,
        10},
       {1, 2}},
      {"id bounds exclude themselves", {org, "", "", from, to, id[1], id[3], true, 10}, {2}},
      {"oldest after an id", {org, "", "", from, to, id[2], INT64_MAX, true, 1}, {3}},
      {"another org's id", {NewOrg(), "", "", from, to, 0, INT64_MAX, true, 10}, {}},
  };
  for (const Case& c : cases) {
    // The session stays in org for every case, including the one that asks for a different org's
    // lines and expects none.
    InOrg(org, [&](Tx& tx) {
      auto got = ListAuditFiltered(ctx, tx, c.p);
      ASSERT_TRUE(got) << c.name << ": " << Text(got);
      std::vector<int64_t> want;
      for (int i : c.want) want.push_back(id[i]);
      EXPECT_EQ(Ids(*got), want) << c.name;
    });
  }
}

// Seven lines, one second apart, serve the count, the paging loop and the grant read.
TEST_F(AuditQueryTest, CountsPagesAndGrantLines) {
  KORVEL_REQUIRE_PG();
  std::string org = NewOrg();
  std::vector<InsertAuditParams> lines;
  for (int i = 0; i < 7; ++i)
    lines.push_back(Line(org, At("2026-03-01T10:00:00Z") + seconds(i), "grant.intake.refused",
                         "system:grants", i % 2 ? "org_peer1" : "org_peer2"));
  std::vector<int64_t> id = Insert(org, lines);
  InOrg(org, [&](Tx& tx) {
    // Strictly later than the given time: the line stamped at 10:00:02 does
    // not count.
    auto n = CountAuditSince(
        ctx, tx, {org, "grant.intake.refused", "org_peer2", At("2026-03-01T10:00:02Z")});
    ASSERT_TRUE(n) << Text(n);
    EXPECT_EQ(*n, 2);  // 10:00:04 and 10:00:06

    // Pages of 3 from id 0, each after the last id read, give the chain once.
    std::vector<int64_t> read;
    int64_t after = 0;
    for (;;) {
      auto page = ListAudit(ctx, tx, {org, after, 3});
      ASSERT_TRUE(page) << Text(page);
      // An empty page ends the loop, not a short one: seven lines come as 3, 3 and 1, and a fourth
      // read finds nothing. The check also guards back() below, which needs a non-empty page.
      if (page->empty()) break;
      for (const Audit& a : *page) read.push_back(a.id);
      after = page->back().id;
    }
    // Equality with the inserted ids shows that no line is skipped or read twice at a page border.
    EXPECT_EQ(read, id);

    auto grant = ListGrantAudit(ctx, tx, {org, {"org_peer1"}, {"grant.intake.refused"}});
    ASSERT_TRUE(grant) << Text(grant);
    EXPECT_EQ(Ids(*grant), (std::vector<int64_t>{id[1], id[3], id[5]}));
    // An empty list on either side must select nothing; it does not mean "any subject" or "any
    // verb".
    for (const ListGrantAuditParams& p : {ListGrantAuditParams{org, {}, {"grant.intake.refused"}},
                                          ListGrantAuditParams{org, {"org_peer1"}, {}}}) {
      auto none = ListGrantAudit(ctx, tx, p);
      ASSERT_TRUE(none) << Text(none);
      EXPECT_TRUE(none->empty());
    }
  });
}

}  // namespace
}  // namespace korvel::store::db
