// The change request statements against PostgreSQL as the control role:
// the event sequence, expiry on the caller's now, the conditional state
// changes, the list order and the table's refusals.
#include "store/db/requests.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/test_ids.h"
#include "store/db/fed_testing.h"

namespace korvel::store::db {
namespace {

using namespace fedtest;

// Runs the request statements inside InOrg, which hands each lambda a transaction for one org, and
// checks the returned rows or counts and then the stored state. Writes expected to fail go through
// TryInOrg, and their SQLSTATE is compared, so the constraint that refused them is known by its
// class. Filing and Event build valid parameter sets, from which a test changes one value to break
// one rule. All expiry and decision times are offsets from this fixed instant, so those results
// don't depend on the machine's clock.
const Time kRequestsNow = At("2026-05-01T12:00:00Z");

class RequestsQueryTest : public FedQueryTest {
 protected:
  // A request id of the table's form, unique in the process.
  static std::string NewID() {
    // Pads the serial with zeros to 26 digits: 42 becomes 24 zeros and "42", 30 characters with
    // the prefix. The fixed width makes text order equal number order, and the list test needs
    // that, since it expects ids made later to sort as newer.
    std::string s = std::to_string(Serial());
    return "req_" + std::string(26 - s.size(), '0') + s;
  }
  // Gives a request that the table accepts, with an expiry 7 days ahead unless the caller passes
  // one. A refusal test copies it and spoils a single field, so the SQLSTATE it gets can come only
  // from that field.
  static InsertRequestParams Filing(const std::string& org, const std::string& id,
                                    std::string by = "user:usr_1",
                                    Time expires = kRequestsNow + days(7)) {
    // The values are positional, so they must follow the declared order of the parameter struct.
    // Several neighbours are strings, and swapping two of them would still compile.
    return {ParsedOrg(org),         id,        "change", std::move(by), "Open port",  "",
            {R"([{"noun": "x"}])"}, Hash32(1), "admin",  {"dev_1"},     std::nullopt, expires};
  }
  // The caller chooses the sequence number instead of having it fetched here, so a test can also
  // pass a used number or 0. The hash and "admin" are the same as in Filing.
  InsertRequestEventParams Event(const std::string& org, int64_t seq, const std::string& req) {
    return {ParsedOrg(org), seq,       req,          "user:usr_1", "requester", std::nullopt,
            "pending",      Hash32(1), std::nullopt, "admin",      false};
  }
  // Reads in an InOrg call of its own, so it sees what earlier calls left behind and not a change
  // still under way.
  std::string State(const std::string& org, const std::string& id) {
    std::string state;
    // A fatal gtest assertion returns from the enclosing function, which must return void. It
    // therefore sits in the lambda and the value leaves by reference; after a failed read the
    // string stays empty and the caller's comparison fails too.
    InOrg(org, [&](Tx& tx) {
      auto r = GetRequest(ctx, tx, {ParsedOrg(org), id});
      ASSERT_TRUE(r) << Text(r);
      state = Text(r->state);
    });
    return state;
  }
};

TEST_F(RequestsQueryTest, EventNumbersRisePerOrgWithoutGaps) {
  KORVEL_REQUIRE_PG();
  std::string org = NewOrg();
  const OrgID o = ParsedOrg(org);
  std::string a = NewID(), b = NewID();
  // The first number is fetched and dropped, yet the loop below starts at 1 again. A number is
  // used up by storing an event under it, not by asking for it, and this is what keeps the
  // sequence free of gaps.
  InOrg(org, [&](Tx& tx) {
    auto first = NextRequestSeq(ctx, tx, ParsedOrg(org));
    ASSERT_TRUE(first) << Text(first);
    EXPECT_EQ(*first, 1);
    // Both requests must be stored before the loop, because an event naming a request the org
    // doesn't hold is refused.
    ASSERT_TRUE(InsertRequest(ctx, tx, Filing(org, a)));
    ASSERT_TRUE(InsertRequest(ctx, tx, Filing(org, b)));
    for (int i = 0; i < 5; ++i) {
      auto seq = NextRequestSeq(ctx, tx, ParsedOrg(org));
      ASSERT_TRUE(seq) << Text(seq);
      // The events alternate between the two requests while the numbers run on from 1 to 5, which
      // shows that the sequence belongs to the org and not to a request. Each event is stored
      // before the next number is asked for; otherwise the same number would come back.
      ASSERT_TRUE(InsertRequestEvent(ctx, tx, Event(org, *seq, i % 2 ? a : b)));
    }
    auto next = NextRequestSeq(ctx, tx, ParsedOrg(org));
    ASSERT_TRUE(next) << Text(next);
    EXPECT_EQ(*next, 6);

    // A reader that passes the last number it read gets each event once.
    std::vector<int64_t> read;
    int64_t after = 0;
    // With a page size of 2 the reads start after 0, 2, 4 and 5 and return {1, 2}, {3, 4}, {5} and
    // nothing. The empty page ends the loop, so a short page needs no special treatment.
    for (;;) {
      auto page = ListRequestEvents(ctx, tx, {o, after, 2});
      ASSERT_TRUE(page) << Text(page);
      if (page->empty()) break;
      for (const ListRequestEventsRow& e : *page) read.push_back(e.seq);
      // back() needs a non-empty page, which the break above ensures. It is the highest number
      // read only because the page is in ascending order.
      after = page->back().seq;
    }
    EXPECT_EQ(read, (std::vector<int64_t>{1, 2, 3, 4, 5}));
  });
  std::string other = NewOrg();
  // The five events of the first org don't move this org's sequence.
  InOrg(other, [&](Tx& tx) {
    auto seq = NextRequestSeq(ctx, tx, ParsedOrg(other));
    ASSERT_TRUE(seq) << Text(seq);
    EXPECT_EQ(*seq, 1);
  });

  struct Case {
    const char* name;
    InsertRequestEventParams event;
    const char* sqlstate;
  };
  // 23505 is a unique violation, 23503 a foreign key violation and 23514 a check violation. The
  // foreign key case uses 6, the next free number, so that it can't fail on a duplicate number
  // first.
  const Case cases[] = {
      {"a number already used", Event(org, 3, a), "23505"},
      {"a request the org doesn't hold", Event(org, 6, NewID()), "23503"},
      {"number 0", Event(org, 0, a), "23514"},
  };
  for (const Case& c : cases) {
    // Each case runs in its own TryInOrg call, because PostgreSQL refuses every further statement
    // of a transaction once one has failed.
    Status st = TryInOrg(org, [&](Tx& tx) { return InsertRequestEvent(ctx, tx, c.event); });
    EXPECT_EQ(SqlState(st), c.sqlstate) << c.name << ": " << Text(st);
  }
}

TEST_F(RequestsQueryTest, ExpiryAndCountsUseTheGivenTime) {
  KORVEL_REQUIRE_PG();
  std::string org = NewOrg();
  const OrgID o = ParsedOrg(org);
  // The first expires exactly at the given time, the second one second after it. The third is past
  // its expiry but already decided, and the fourth belongs to another requester.
  std::string due = NewID(), later = NewID(), declined = NewID(), other_person = NewID();
  InOrg(org, [&](Tx& tx) {
    ASSERT_TRUE(InsertRequest(ctx, tx, Filing(org, due, "user:usr_1", kRequestsNow)));
    ASSERT_TRUE(
        InsertRequest(ctx, tx, Filing(org, later, "user:usr_1", kRequestsNow + seconds(1))));
    ASSERT_TRUE(
        InsertRequest(ctx, tx, Filing(org, declined, "user:usr_1", kRequestsNow - days(1))));
    ASSERT_TRUE(
        InsertRequest(ctx, tx, Filing(org, other_person, "user:usr_2", kRequestsNow + days(1))));
    // The decision is dated a day before that request's own expiry. It must come before the expiry
    // run, which would otherwise find the request pending and overdue and return it as well.
    auto n = DecideRequest(ctx, tx,
                           {o, declined, "declined", "user:usr_9", kRequestsNow - days(2),
                            std::nullopt, std::nullopt, false, "no"});
    ASSERT_TRUE(n) << Text(n);
    ASSERT_EQ(*n, 1);

    // Only pending requests whose expiry is at or before the given time are taken: the one due at
    // that very instant is, the one due a second later is not.
    auto expired = ExpireDueRequests(ctx, tx, {o, kRequestsNow});
    ASSERT_TRUE(expired) << Text(expired);
    ASSERT_EQ(expired->size(), 1u);
    // The row carries the hash and "admin" that Filing stored, so the caller can work on the
    // expired request without reading it again.
    EXPECT_EQ((*expired)[0], (ExpireDueRequestsRow{due, Hash32(1), "admin"}));
    // The first run changed the state, so repeating it with the same time finds nothing and no
    // request is reported as expired twice.
    auto again = ExpireDueRequests(ctx, tx, {o, kRequestsNow});
    ASSERT_TRUE(again) << Text(again);
    EXPECT_TRUE(again->empty());

    // The fourth request is open too, but it was filed by user:usr_2 and so stays out of this
    // count.
    auto open = CountOpenRequestsBy(ctx, tx, {o, "user:usr_1"});
    ASSERT_TRUE(open) << Text(open);
    EXPECT_EQ(*open, 1);  // `later` alone: expired and declined are not open
  });
  // The window includes its start and counts every state.
  Sql("UPDATE requests SET created_at = '2026-05-01T11:00:00Z' WHERE id = '" + due + "'");
  // This row lies one second before the window that opens at 11:00:00 and the other lies exactly
  // on its start, so the pair pins the boundary.
  Sql("UPDATE requests SET created_at = '2026-05-01T10:59:59Z' WHERE id = '" + later + "'");
  InOrg(org, [&](Tx& tx) {
    auto n = CountRequestsSince(ctx, tx, {o, At("2026-05-01T11:00:00Z")});
    ASSERT_TRUE(n) << Text(n);
    EXPECT_EQ(*n, 3);
  });
  EXPECT_EQ(State(org, declined), "declined");
}

TEST_F(RequestsQueryTest, ConditionalStateChanges) {
  KORVEL_REQUIRE_PG();
  std::string org = NewOrg();
  const OrgID o = ParsedOrg(org);
  std::string id = NewID();
  InOrg(org, [&](Tx& tx) { ASSERT_TRUE(InsertRequest(ctx, tx, Filing(org, id))); });

  // An edited approval carries its final items and their hash, since the table refuses that state
  // without them. The reason is filled in only to show at the end that an unclaim leaves it alone.
  DecideRequestParams approve{o,
                              id,
                              "edited-approved",
                              "user:usr_9",
                              kRequestsNow,
                              json::RawJson{R"([{"noun": "y"}])"},
                              Hash32(2),
                              false,
                              "kept"};
  // The count is the only sign of a lost race: 1 means the row was in the expected state and was
  // changed, 0 means nothing was written. Neither is an error.
  struct Step {
    const char* name;
    std::function<Result<int64_t>(DBTX&)> run;
    int64_t want;
    const char* state_after;
  };
  // The order matters, as each step starts from the state the one before it left. The three
  // refused unclaims leave the decision in place, so the fourth can still succeed, and the
  // withdrawal needs the pending state which that one restores.
  const Step steps[] = {
      {"decide a pending request", [&](DBTX& tx) { return DecideRequest(ctx, tx, approve); }, 1,
       "edited-approved"},
      {"decide it again", [&](DBTX& tx) { return DecideRequest(ctx, tx, approve); }, 0,
       "edited-approved"},
      {"unclaim with an absent decider",
       [&](DBTX& tx) {
         return UnclaimRequest(ctx, tx, {o, id, "edited-approved", std::nullopt});
       },
       0, "edited-approved"},
      {"unclaim with another decider",
       [&](DBTX& tx) {
         return UnclaimRequest(ctx, tx, {o, id, "edited-approved", "user:usr_8"});
       },
       0, "edited-approved"},
      {"unclaim from the wrong state",
       [&](DBTX& tx) {
         // The decider is right here and only the state differs: "approved" doesn't stand for
         // "edited-approved".
         return UnclaimRequest(ctx, tx, {o, id, "approved", "user:usr_9"});
       },
       0, "edited-approved"},
      {"unclaim",
       [&](DBTX& tx) {
         return UnclaimRequest(ctx, tx, {o, id, "edited-approved", "user:usr_9"});
       },
       1, "pending"},
      {"withdraw",
       [&](DBTX& tx) {
         // The new state comes before the state the row must be in now. In UnclaimRequest the
         // third value is the required current state instead.
         return SetRequestState(ctx, tx, {o, id, "withdrawn", "pending"});
       },
       1, "withdrawn"},
      {"withdraw again",
       [&](DBTX& tx) {
         return SetRequestState(ctx, tx, {o, id, "withdrawn", "pending"});
       },
       0, "withdrawn"},
  };
  // Each step finishes in its own InOrg call before State reads the row, so the check sees the
  // stored result.
  for (const Step& s : steps) {
    InOrg(o, [&](Tx& tx) {
      auto n = s.run(tx);
      ASSERT_TRUE(n) << s.name << ": " << Text(n);
      EXPECT_EQ(*n, s.want) << s.name;
    });
    EXPECT_EQ(State(org, id), s.state_after) << s.name;
  }
  InOrg(org, [&](Tx& tx) {
    auto r = GetRequest(ctx, tx, {ParsedOrg(org), id});
    ASSERT_TRUE(r) << Text(r);
    // The unclaim cleared the decision but left the decline reason.
    EXPECT_EQ(r->decided_by, std::nullopt);
    EXPECT_EQ(r->decided_at, std::nullopt);
    EXPECT_EQ(r->final_items, std::nullopt);
    EXPECT_EQ(r->final_hash, std::nullopt);
    EXPECT_FALSE(r->self_approved);
    EXPECT_EQ(r->decline_reason, "kept");
  });
}

TEST_F(RequestsQueryTest, RefusedWrites) {
  KORVEL_REQUIRE_PG();
  std::string org = NewOrg();
  std::string id = NewID();
  InOrg(org, [&](Tx& tx) { ASSERT_TRUE(InsertRequest(ctx, tx, Filing(org, id))); });
  InsertRequestParams long_title = Filing(org, NewID());
  long_title.title = std::string(121, 't');
  InsertRequestParams many_items = Filing(org, NewID());
  many_items.items.text = "[1";
  // The text starts with one element and the loop adds 20 more, for i from 1 to 20, which makes
  // 21.
  for (int i = 1; i < 21; ++i) many_items.items.text += ",1";
  many_items.items.text += "]";
  InsertRequestParams short_hash = Filing(org, NewID());
  short_hash.items_hash = Bytes(31, 1);
  InsertRequestParams bad_id = Filing(org, "req_abc");
  struct Case {
    const char* name;
    std::function<Status(DBTX&)> run;
    const char* sqlstate;
  };
  // The parameters are captured by copy because p ends when this function returns, while the
  // lambda runs later. StatusOf drops the row count, so a decision fits the same signature as an
  // insert.
  auto decide = [&](DecideRequestParams p) {
    return [&, p](DBTX& tx) -> Status { return StatusOf(DecideRequest(ctx, tx, p)); };
  };
  // The decisions aim at the request stored above, which must still be pending. On a decided one
  // DecideRequest changes 0 rows, and no check of the table would be reached.
  const Case cases[] = {
      {"title of 121 characters", [&](DBTX& tx) { return InsertRequest(ctx, tx, long_title); },
       "23514"},
      {"21 items", [&](DBTX& tx) { return InsertRequest(ctx, tx, many_items); }, "23514"},
      {"hash of 31 bytes", [&](DBTX& tx) { return InsertRequest(ctx, tx, short_hash); }, "23514"},
      {"malformed id", [&](DBTX& tx) { return InsertRequest(ctx, tx, bad_id); }, "23514"},
      {"an id held already", [&](DBTX& tx) { return InsertRequest(ctx, tx, Filing(org, id)); },
       "23505"},
      {"approved without a decider",
       decide({ParsedOrg(org), id, "approved", std::nullopt, std::nullopt, std::nullopt,
               std::nullopt, false, std::nullopt}),
       "23514"},
      {"edited-approved without final items",
       decide({ParsedOrg(org), id, "edited-approved", "user:usr_9", kRequestsNow, std::nullopt,
               std::nullopt, false, std::nullopt}),
       "23514"},
      {"lapsed with a decider",
       decide({ParsedOrg(org), id, "lapsed", "user:usr_9", kRequestsNow, std::nullopt, std::nullopt,
               false, std::nullopt}),
       ""},
  };
  for (const Case& c : cases) {
    Status st = TryInOrg(org, [&](Tx& tx) { return c.run(tx); });
    EXPECT_EQ(SqlState(st), c.sqlstate) << c.name << ": " << Text(st);
  }
}

TEST_F(RequestsQueryTest, ListsNewestFirstWithFilters) {
  KORVEL_REQUIRE_PG();
  std::string org = NewOrg();
  const OrgID o = ParsedOrg(org);
  std::string other = NewOrg();
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(NewID());
  // Filed in one transaction: one created_at, so the id decides.
  InOrg(org, [&](Tx& tx) {
    ASSERT_TRUE(InsertRequest(ctx, tx, Filing(org, ids[0], "user:usr_1")));
    ASSERT_TRUE(InsertRequest(ctx, tx, Filing(org, ids[1], "user:usr_2")));
    ASSERT_TRUE(InsertRequest(ctx, tx, Filing(org, ids[2], "user:usr_1")));
  });
  // The fourth request gets its own call and is withdrawn at once, so the state filter has
  // something to tell apart.
  InOrg(org, [&](Tx& tx) {
    ASSERT_TRUE(InsertRequest(ctx, tx, Filing(org, ids[3], "user:usr_1")));
    auto n = SetRequestState(ctx, tx, {o, ids[3], "withdrawn", "pending"});
    ASSERT_TRUE(n && *n == 1) << Text(n);
  });
  // All three rows move by the same hour. They keep their common time, so the id still orders
  // them, and the fourth becomes clearly the newest.
  Sql("UPDATE requests SET created_at = created_at - interval '1 hour' WHERE id IN ('" + ids[0] +
      "', '" + ids[1] + "', '" + ids[2] + "')");
  // The expected list holds indexes into ids in the order the rows must arrive.
  struct Case {
    const char* name;
    ListRequestsParams p;
    std::vector<int> want;
  };
  // For user:usr_1 the requests 0, 2 and 3 remain, newest first {3, 2, 0}. With "withdrawn" added
  // only 3 is left. The limit of 2 cuts after the ordering, so it keeps the newest two.
  const Case cases[] = {
      {"all", {o, "", "", 10}, {3, 2, 1, 0}},
      {"limit", {o, "", "", 2}, {3, 2}},
      {"one requester", {o, "user:usr_1", "", 10}, {3, 2, 0}},
      {"one state", {o, "", "pending", 10}, {2, 1, 0}},
      {"both", {o, "user:usr_1", "withdrawn", 10}, {3}},
  };
  InOrg(org, [&](Tx& tx) {
    for (const Case& c : cases) {
      auto got = ListRequests(ctx, tx, c.p);
      ASSERT_TRUE(got) << c.name << ": " << Text(got);
      std::vector<std::string> want, have;
      for (int i : c.want) want.push_back(ids[i]);
      for (const ListRequestsRow& r : *got) have.push_back(r.id);
      EXPECT_EQ(have, want) << c.name;
    }
  });
  // The first lookup names the org that really holds the request and still finds no row, so the
  // org of the transaction limits what is visible, not just the org in the parameters.
  InOrg(other, [&](Tx& tx) {
    EXPECT_TRUE(NoRows(GetRequest(ctx, tx, {ParsedOrg(org), ids[0]})));
    EXPECT_TRUE(NoRows(GetRequest(ctx, tx, {ParsedOrg(other), ids[0]})));
  });
}

}  // namespace
}  // namespace korvel::store::db
