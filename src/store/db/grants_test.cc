// The grant, federation peer, partner CA, intake and denial statements
// against PostgreSQL as the control role: what an upsert keeps, the time
// filters on the caller's now, the row locks, the refusals of the tables.
#include "store/db/grants.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "base/grant_state.h"
#include "base/test_ids.h"
#include "store/db/fed_testing.h"
#include "store/db/models_fed.h"

namespace korvel::store::db {
namespace {

using namespace fedtest;

// Runs the statements of grants.h against a real PostgreSQL and checks what the rows hold
// afterwards. A test makes a fresh org with NewOrg, works in that org's scope through InOrg, and
// reads back through the same typed functions. A statement the database is expected to refuse goes
// through TryInOrg in a transaction of its own, because a failed statement aborts the transaction
// around it; the SQLSTATE is then compared. Times are offsets from this one fixed instant, handed
// to the time filters as now, so no result hangs on the clock.
const Time kNow = At("2026-05-01T12:00:00Z");

class GrantsQueryTest : public FedQueryTest {
 protected:
  // Puts org on the side my_role names and org_peer on the other: "grantee" gives grantor_org
  // org_peer and grantee_org org. The previous hash, acceptance and peer URLs stay at their
  // defaults, so a test that needs them sets them on the returned value.
  static UpsertGrantParams Offer(const std::string& org, const std::string& id,
                                 std::string my_role = "grantor", std::string state = "offered",
                                 Time not_after = kNow + days(30)) {
    UpsertGrantParams p;
    p.id = id;
    p.org_id = ParsedOrg(org);
    p.grantor_org = my_role == "grantor" ? org : "org_peer";
    p.grantee_org = my_role == "grantor" ? "org_peer" : org;
    p.resources = {R"({"groups": ["web"]})"};
    p.grantee_groups = {"ops"};
    p.ports = {R"([{"port": 443, "proto": "tcp"}])"};
    p.names = {"www"};
    p.not_after = not_after;
    p.seq = 1;
    // The parse result is dereferenced unchecked, here and for my_role, so callers must pass the
    // spelling of an existing enum value.
    p.state = *ParseEnum<GrantState>(state);
    p.offer = ToBytes("offer-envelope");
    p.visibility = "unlisted";
    p.my_role = *ParseEnum<GrantSide>(my_role);
    p.endpoints = {"[]"};
    p.granted_names = {"[]"};
    return p;
  }
  // Runs a second org transaction on another connection while `fn` of the
  // first still holds its locks; the second waits at most 200 ms.
  Status WhileHeld(const std::string& org, const std::function<Status(Tx&)>& second) {
    // The first transaction is open further up the same call stack and cannot commit until this
    // returns. PostgreSQL sees no lock cycle in that, so without a timeout the second would wait
    // without end; with it the blocked statement fails with 55P03, which the caller can check.
    return TryInOrg(org, [&](Tx& tx) -> Status {
      // SET LOCAL ends with the transaction, so the timeout does not stay behind on the
      // connection.
      Result<CommandTag> t = tx.Exec(ctx, "SET LOCAL lock_timeout = '200ms'");
      if (!t) return Fail(t.error());
      return second(tx);
    });
  }
  // Keeps the order of the rows, so a test that compares the ids unsorted also checks the order
  // the statement returns.
  static std::vector<std::string> GrantIds(const std::vector<Grant>& gs) {
    std::vector<std::string> ids;
    for (const Grant& g : gs) ids.push_back(g.id);
    return ids;
  }
};

TEST_F(GrantsQueryTest, UpsertKeepsTheOfferTermsAndLeavesDeliveryAndPickedGroups) {
  KORVEL_REQUIRE_PG();
  std::string org = NewOrg();
  const OrgID o = ParsedOrg(org);
  // The grantee side is needed here: SetGrantUseGroups below must hit one row, and it matches none
  // where the org is the grantor.
  UpsertGrantParams first = Offer(org, "gr_1", "grantee");
  InOrg(org, [&](Tx& tx) {
    ASSERT_TRUE(UpsertGrant(ctx, tx, first));
    ASSERT_TRUE(SetGrantDelivery(ctx, tx, {o, "gr_1", "delivered"}));
    auto n = SetGrantUseGroups(ctx, tx, {o, "gr_1", {"mine"}});
    ASSERT_TRUE(n) << Text(n);
    EXPECT_EQ(*n, 1);
  });

  // Differs from the first upsert in each term checked below, the side included, so a column the
  // upsert wrongly overwrote would show. Only org and id stay the same, which makes this hit the
  // existing row.
  UpsertGrantParams next = Offer(org, "gr_1", "grantor", "active", kNow + days(60));
  next.grantor_org = "org_x";
  next.grantee_org = "org_y";
  next.resources = {R"({"devices": ["d1"]})"};
  next.grantee_groups = {"other"};
  next.ports = {"[]"};
  next.names = {"changed"};
  next.offer = ToBytes("another offer");
  next.visibility = "listed";
  next.grantee_ca_shas = {"ca1"};
  // The sequence goes from 1 to 3 without a 2: the upsert stores the number it is given and does
  // not ask for the next in line.
  next.seq = 3;
  next.prev_hash = Hash32(2);
  next.acceptance = ToBytes("accept-envelope");
  next.peer_urls = {"https://peer.example"};
  next.last_hash = Hash32(3);
  next.refreshed_at = kNow;
  next.last_doc = ToBytes("refresh-envelope");
  next.endpoints = {R"([{"kind": "lighthouse"}])"};
  next.granted_names = {R"([{"label": "www"}])"};
  // A new transaction, so the upsert meets a row that is already committed.
  InOrg(org, [&](Tx& tx) {
    ASSERT_TRUE(UpsertGrant(ctx, tx, next));
    auto g = GetGrant(ctx, tx, {ParsedOrg(org), "gr_1"});
    ASSERT_TRUE(g) << Text(g);
    // Fixed at the offer.
    EXPECT_EQ(g->grantor_org, first.grantor_org);
    EXPECT_EQ(g->grantee_org, first.grantee_org);
    EXPECT_EQ(g->resources, first.resources);
    EXPECT_EQ(g->grantee_groups, first.grantee_groups);
    EXPECT_EQ(g->ports, first.ports);
    EXPECT_EQ(g->names, first.names);
    EXPECT_EQ(g->offer, first.offer);
    EXPECT_EQ(g->visibility, "unlisted");
    EXPECT_EQ(g->my_role, GrantSide::kGrantee);
    // Moved on by the chain.
    EXPECT_EQ(g->grantee_ca_shas, next.grantee_ca_shas);
    EXPECT_EQ(g->not_after, next.not_after);
    EXPECT_EQ(g->seq, 3);
    EXPECT_EQ(g->prev_hash, next.prev_hash);
    EXPECT_EQ(g->state, GrantState::kActive);
    EXPECT_EQ(g->acceptance, next.acceptance);
    EXPECT_EQ(g->peer_urls, next.peer_urls);
    EXPECT_EQ(g->last_hash, next.last_hash);
    EXPECT_EQ(g->refreshed_at, next.refreshed_at);
    EXPECT_EQ(g->last_doc, next.last_doc);
    EXPECT_EQ(g->endpoints, next.endpoints);
    EXPECT_EQ(g->granted_names, next.granted_names);
    // Never touched by the upsert.
    EXPECT_EQ(g->delivery, "delivered");
    EXPECT_EQ(g->use_groups, std::vector<std::string>{"mine"});
  });
}

// One row per combination of side, state and expiry that a filter must tell apart. Rows ending
// exactly at kNow pin the boundary: they are no longer live, picked or pending, yet ExpireGrants
// does not take them either, as it wants an expiry strictly before now.
TEST_F(GrantsQueryTest, TimeFiltersCompareWithTheCallersNow) {
  KORVEL_REQUIRE_PG();
  std::string org = NewOrg();
  const OrgID o = ParsedOrg(org);
  struct Row {
    const char* id;
    const char* role;
    const char* state;
    Time not_after;
    const char* grantor;
  };
  const Row rows[] = {
      {"g_offer_a", "grantee", "offered", kNow + hours(1), "org_a"},
      {"g_offer_b", "grantee", "offered", kNow + hours(1), "org_b"},
      {"g_offer_due", "grantee", "offered", kNow, "org_a"},
      {"g_offer_past", "grantee", "offered", kNow - hours(1), "org_a"},
      {"g_mine_offered", "grantor", "offered", kNow + hours(1), ""},
      {"g_accepted", "grantee", "accepted", kNow + hours(1), "org_a"},
      {"g_active", "grantee", "active", kNow + hours(1), "org_a"},
      {"g_active_due", "grantee", "active", kNow, "org_a"},
      {"g_mine_active", "grantor", "active", kNow + hours(1), ""},
      {"g_mine_accepted_past", "grantor", "accepted", kNow - hours(1), ""},
      {"g_revoked_past", "grantee", "revoked", kNow - hours(1), "org_a"},
      {"g_expired_past", "grantee", "expired", kNow - hours(1), "org_a"},
  };
  InOrg(org, [&](Tx& tx) {
    for (const Row& r : rows) {
      UpsertGrantParams p = Offer(org, r.id, r.role, r.state, r.not_after);
      // An empty grantor keeps the org itself, which Offer has set for the grantor side.
      if (*r.grantor) p.grantor_org = r.grantor;
      ASSERT_TRUE(UpsertGrant(ctx, tx, p)) << r.id;
    }
  });
  InOrg(org, [&](Tx& tx) {
    auto live = ListLiveGrants(ctx, tx, {o, kNow});
    ASSERT_TRUE(live) << Text(live);
    std::vector<std::string> got = GrantIds(*live);
    // Sorted first, so this check does not depend on the order of ListLiveGrants.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"g_active", "g_mine_active"}));

    // Picked grants are those the org holds as grantee, accepted or active, and not yet ended.
    // g_mine_active is live but left out because the org is its grantor. The ids are compared
    // unsorted, so their order counts.
    auto picked = ListPickedGrants(ctx, tx, {o, kNow});
    ASSERT_TRUE(picked) << Text(picked);
    EXPECT_EQ(GrantIds(*picked), (std::vector<std::string>{"g_accepted", "g_active"}));

    struct Count {
      const char* grantor;
      int64_t want;
    };
    // An empty grantor counts the offers of all grantors: g_offer_a and g_offer_b give 2, while
    // the due and past offers and the org's own g_mine_offered stay out. Naming org_a leaves 1,
    // although two more offers of org_a have run out.
    for (const Count& c : {Count{"", 2}, Count{"org_a", 1}, Count{"org_b", 1}, Count{"org_c", 0}}) {
      auto n = CountPendingOffers(ctx, tx, {o, kNow, c.grantor});
      ASSERT_TRUE(n) << Text(n);
      EXPECT_EQ(*n, c.want) << "grantor " << c.grantor;
    }

    auto expired = ExpireGrants(ctx, tx, {o, kNow});
    ASSERT_TRUE(expired) << Text(expired);
    std::set<std::string> ids;
    for (const ExpireGrantsRow& r : *expired) ids.insert(r.id);
    // Both sides expire, from offered as well as accepted. The revoked and the already expired row
    // are just as old but are not returned, so a final state is not reported again.
    EXPECT_EQ(ids, (std::set<std::string>{"g_offer_past", "g_mine_accepted_past"}));
    // The same now a second time returns nothing, so a caller that acts on the returned rows does
    // so once per grant.
    auto again = ExpireGrants(ctx, tx, {o, kNow});
    ASSERT_TRUE(again) << Text(again);
    EXPECT_TRUE(again->empty());
  });
}

// Separates writes that quietly match no row from those the tables refuse. The first kind is
// visible only where the statement returns a count.
TEST_F(GrantsQueryTest, WritesThatMatchNothingOrAreRefused) {
  KORVEL_REQUIRE_PG();
  std::string org = NewOrg();
  const OrgID o = ParsedOrg(org);
  std::string other = NewOrg();
  InOrg(org, [&](Tx& tx) {
    ASSERT_TRUE(UpsertGrant(ctx, tx, Offer(org, "gr_mine")));
    // gr_mine exists but has the org as grantor, so picking groups for it changes 0 rows, the same
    // answer as for an unknown id. The caller cannot tell the two cases apart by the count.
    for (const char* id : {"gr_mine", "gr_unknown"}) {
      auto n = SetGrantUseGroups(ctx, tx, {o, id, {"x"}});
      ASSERT_TRUE(n) << Text(n);
      EXPECT_EQ(*n, 0) << id;
    }
    // This one returns a plain status, so an unknown id looks like success.
    EXPECT_TRUE(SetGrantDelivery(ctx, tx, {o, "gr_unknown", "pending"}));
    EXPECT_TRUE(NoRows(GetGrant(ctx, tx, {ParsedOrg(org), "gr_unknown"})));
    EXPECT_TRUE(NoRows(GetGrantForUpdate(ctx, tx, {ParsedOrg(org), "gr_unknown"})));
    ASSERT_TRUE(InsertGrantDoc(ctx, tx, {o, "gr_mine", 1, Hash32(1), org, "offer", ToBytes("e")}));
  });
  // Another org's scope sees none of it.
  InOrg(other, [&](Tx& tx) {
    // The arguments name the owning org and would match the row; it is the transaction's scope
    // that hides it.
    EXPECT_TRUE(NoRows(GetGrant(ctx, tx, {ParsedOrg(org), "gr_mine"})));
    auto docs = ListGrantDocs(ctx, tx, {ParsedOrg(org), "gr_mine"});
    ASSERT_TRUE(docs) << Text(docs);
    EXPECT_TRUE(docs->empty());
  });
  // Same grant and sequence number as the stored document but another hash, kind and body: the
  // number alone makes it a duplicate, so a chain cannot hold two documents at one place. 23505 is
  // unique_violation.
  Status dup = TryInOrg(org, [&](Tx& tx) {
    return InsertGrantDoc(ctx, tx, {o, "gr_mine", 1, Hash32(9), org, "refresh", ToBytes("f")});
  });
  EXPECT_EQ(SqlState(dup), "23505") << Text(dup);
}

TEST_F(GrantsQueryTest, DocumentsAndEventsComeInChainOrder) {
  KORVEL_REQUIRE_PG();
  std::string org = NewOrg();
  const OrgID o = ParsedOrg(org);
  InOrg(org, [&](Tx& tx) {
    ASSERT_TRUE(UpsertGrant(ctx, tx, Offer(org, "gr_b")));
    ASSERT_TRUE(UpsertGrant(ctx, tx, Offer(org, "gr_a")));
    struct Doc {
      const char* grant;
      int64_t seq;
      const char* kind;
    };
    // Inserted out of order across both grants, so the results below cannot come out right by
    // insertion order alone.
    for (const Doc& d : {Doc{"gr_b", 2, "accept"}, Doc{"gr_a", 1, "offer"}, Doc{"gr_b", 1, "offer"},
                         Doc{"gr_a", 2, "revoke"}, Doc{"gr_b", 3, "refresh"}})
      ASSERT_TRUE(InsertGrantDoc(
          ctx, tx,
          {o, d.grant, d.seq, Hash32(static_cast<uint8_t>(d.seq)), org, d.kind, ToBytes(d.kind)}));

    auto docs = ListGrantDocs(ctx, tx, {ParsedOrg(org), "gr_b"});
    ASSERT_TRUE(docs) << Text(docs);
    std::vector<std::string> kinds;
    for (const GrantDoc& d : *docs) kinds.push_back(d.kind);
    EXPECT_EQ(kinds, (std::vector<std::string>{"offer", "accept", "refresh"}));

    // Ordered by grant id, then by sequence. The accept document of gr_b is missing from the
    // result because its kind is not asked for.
    auto events = ListGrantEvents(ctx, tx, {o, {"gr_a", "gr_b"}, {"offer", "revoke", "refresh"}});
    ASSERT_TRUE(events) << Text(events);
    std::vector<std::string> got;
    for (const ListGrantEventsRow& e : *events) got.push_back(e.grant_id + "/" + e.kind);
    EXPECT_EQ(
        got, (std::vector<std::string>{"gr_a/offer", "gr_a/revoke", "gr_b/offer", "gr_b/refresh"}));
    // An empty list of grants or of kinds matches nothing; it does not mean no filter.
    for (const ListGrantEventsParams& p :
         {ListGrantEventsParams{o, {}, {"offer"}}, ListGrantEventsParams{o, {"gr_a"}, {}}}) {
      auto none = ListGrantEvents(ctx, tx, p);
      ASSERT_TRUE(none) << Text(none);
      EXPECT_TRUE(none->empty());
    }

    // Both grants have org_peer on the other side, hence 2.
    auto peers = CountGrantsWithPeer(ctx, tx, {o, "org_peer"});
    ASSERT_TRUE(peers) << Text(peers);
    EXPECT_EQ(*peers, 2);

    // A deny: the documents, then the row; neither touches the other table.
    ASSERT_TRUE(DeleteGrantDocs(ctx, tx, {ParsedOrg(org), "gr_b"}));
    auto kept = GetGrant(ctx, tx, {ParsedOrg(org), "gr_b"});
    EXPECT_TRUE(kept) << Text(kept);
    ASSERT_TRUE(DeleteGrant(ctx, tx, {ParsedOrg(org), "gr_b"}));
    EXPECT_TRUE(NoRows(GetGrant(ctx, tx, {ParsedOrg(org), "gr_b"})));
    // The documents of gr_a, its offer and its revoke, are still there, so the delete was bound to
    // one grant and not to the org.
    auto left = ListGrantDocs(ctx, tx, {ParsedOrg(org), "gr_a"});
    ASSERT_TRUE(left) << Text(left);
    EXPECT_EQ(left->size(), 2u);
  });
}

// The first transaction takes both locks and stays open while others on a second connection try
// the same rows.
TEST_F(GrantsQueryTest, RowLocksHoldUntilTheTransactionEnds) {
  KORVEL_REQUIRE_PG();
  std::string org = NewOrg();
  std::string other = NewOrg();
  // Committed on its own, since the second connection could not see, or wait for, a row that is
  // still uncommitted.
  InOrg(org, [&](Tx& tx) { ASSERT_TRUE(UpsertGrant(ctx, tx, Offer(org, "gr_1"))); });

  InOrg(org, [&](Tx& tx) {
    auto g = GetGrantForUpdate(ctx, tx, {ParsedOrg(org), "gr_1"});
    ASSERT_TRUE(g) << Text(g);
    auto id = LockOrgForIntake(ctx, tx, ParsedOrg(org));
    ASSERT_TRUE(id) << Text(id);
    EXPECT_EQ(*id, org);

    Status grant = WhileHeld(org, [&](Tx& tx2) -> Status {
      return StatusOf(GetGrantForUpdate(ctx, tx2, {ParsedOrg(org), "gr_1"}));
    });
    // 55P03 is lock_not_available, raised when lock_timeout runs out. It shows the statement did
    // wait for the row, where success would mean that no lock was held.
    EXPECT_EQ(SqlState(grant), "55P03") << Text(grant);
    // Intake has its own lock on the org's row, so two intakes for one org run one after the other
    // even when they concern different grants.
    Status intake = WhileHeld(org, [&](Tx& tx2) -> Status {
      return StatusOf(LockOrgForIntake(ctx, tx2, ParsedOrg(org)));
    });
    EXPECT_EQ(SqlState(intake), "55P03") << Text(intake);
    // A plain read does not wait.
    Status read = WhileHeld(org, [&](Tx& tx2) -> Status {
      return StatusOf(GetGrant(ctx, tx2, {ParsedOrg(org), "gr_1"}));
    });
    EXPECT_TRUE(read) << Text(read);
  });
  // From another org's scope the row is not found, so one org cannot hold up the intake of
  // another.
  InOrg(other, [&](Tx& tx) { EXPECT_TRUE(NoRows(LockOrgForIntake(ctx, tx, ParsedOrg(org)))); });
}

// The stored epoch never goes down: an upsert takes effect when its epoch is equal to or above the
// stored one.
TEST_F(GrantsQueryTest, FedPeerKeepsTheHighestEpoch) {
  KORVEL_REQUIRE_PG();
  std::string org = NewOrg();
  const OrgID o = ParsedOrg(org);
  struct Step {
    const char* name;
    int64_t epoch;
    const char* handle;
    int64_t want_epoch;
    const char* want_handle;
  };
  // The steps work on one row in turn, so the order matters. Epoch 4 meets the stored 5 and leaves
  // h5 in place, then 5 meets 5 and writes h5b, then 7 replaces that.
  const Step steps[] = {
      {"a new peer is inserted", 5, "h5", 5, "h5"},
      {"a lower epoch changes nothing", 4, "h4", 5, "h5"},
      {"the same epoch replaces", 5, "h5b", 5, "h5b"},
      {"a higher epoch replaces", 7, "h7", 7, "h7"},
  };
  InOrg(org, [&](Tx& tx) {
    EXPECT_TRUE(NoRows(GetFedPeer(ctx, tx, {o, "org_far"})));
    for (const Step& s : steps) {
      // URLs and envelope are derived from the handle, so a row that mixes columns of two steps
      // fails the checks.
      std::vector<std::string> urls{std::string("https://") + s.handle};
      // The call succeeds for the lower epoch too; a caller learns that its data was not taken
      // only by reading the row back.
      ASSERT_TRUE(
          UpsertFedPeer(ctx, tx, {o, "org_far", s.handle, s.epoch, ToBytes(s.handle), urls}))
          << s.name;
      auto p = GetFedPeer(ctx, tx, {o, "org_far"});
      ASSERT_TRUE(p) << s.name << ": " << Text(p);
      EXPECT_EQ(p->trust_epoch, s.want_epoch) << s.name;
      EXPECT_EQ(p->handle, s.want_handle) << s.name;
      EXPECT_EQ(p->trust_env, ToBytes(s.want_handle)) << s.name;
      EXPECT_EQ(p->urls, std::vector<std::string>{std::string("https://") + s.want_handle})
          << s.name;
    }
  });
}

// Within an org a partner CA is identified by its hash. Admitting the same hash again refreshes
// the time, verdict and source record but does not move the CA to another foreign org or widen its
// networks.
TEST_F(GrantsQueryTest, PartnerCAKeepsItsFirstOrgPemAndNetworks) {
  KORVEL_REQUIRE_PG();
  std::string org = NewOrg();
  const OrgID o = ParsedOrg(org);
  auto net = [](const char* s) { return *IPPrefix::Parse(s); };
  InOrg(org, [&](Tx& tx) {
    auto none = DeletePartnerCAsOf(ctx, tx, {o, "org_far"});
    ASSERT_TRUE(none) << Text(none);
    EXPECT_EQ(*none, 0);
    ASSERT_TRUE(UpsertPartnerCA(ctx, tx,
                                {o,
                                 "org_far",
                                 "sha_1",
                                 "PEM1",
                                 {net("100.64.0.0/16")},
                                 kNow,
                                 {R"({"ok": true})"},
                                 std::nullopt}));
    ASSERT_TRUE(UpsertPartnerCA(
        ctx, tx, {o, "org_far", "sha_2", "PEM2", {}, kNow, {R"({"ok": true})"}, std::nullopt}));
    // Repeats sha_1 with every other value changed, so the reads below show which columns follow
    // the new call.
    ASSERT_TRUE(UpsertPartnerCA(ctx, tx,
                                {o,
                                 "org_other",
                                 "sha_1",
                                 "PEMX",
                                 {net("10.0.0.0/8"), net("fd00::/8")},
                                 kNow + hours(1),
                                 {R"({"ok": false, "reasons": ["x"]})"},
                                 ToBytes("record")}));
    auto cas = ListPartnerCAs(ctx, tx, ParsedOrg(org));
    ASSERT_TRUE(cas) << Text(cas);
    ASSERT_EQ(cas->size(), 2u);
    const PartnerCa& ca = (*cas)[0];
    EXPECT_EQ(ca.ca_sha, "sha_1");
    EXPECT_EQ(ca.foreign_org, "org_far");
    EXPECT_EQ(ca.pem, "PEM1");
    EXPECT_EQ(ca.networks, std::vector<IPPrefix>{net("100.64.0.0/16")});
    EXPECT_EQ(ca.admitted_at, kNow + hours(1));
    // Compared as text, so spacing and key order count.
    EXPECT_EQ(ca.verdict.text, R"({"ok": false, "reasons": ["x"]})");
    EXPECT_EQ(ca.source_record, ToBytes("record"));

    // Removes 2 rows: sha_1 still belongs to org_far although the last upsert named org_other.
    auto n = DeletePartnerCAsOf(ctx, tx, {o, "org_far"});
    ASSERT_TRUE(n) << Text(n);
    EXPECT_EQ(*n, 2);
  });
}

TEST_F(GrantsQueryTest, IntakeAllowList) {
  KORVEL_REQUIRE_PG();
  std::string org = NewOrg();
  const OrgID o = ParsedOrg(org);
  InOrg(org, [&](Tx& tx) {
    ASSERT_TRUE(AddGrantIntakeAllow(ctx, tx, {o, "org_peer", "first", "user:usr_1"}));
  });
  // Read between two transactions, because now() stands still within one and would hide a time
  // that was stamped again.
  std::string first_at =
      Value("SELECT added_at FROM grant_intake_allow WHERE peer_org = 'org_peer'");
  InOrg(org, [&](Tx& tx) {
    ASSERT_TRUE(AddGrantIntakeAllow(ctx, tx, {o, "org_peer", "second", "user:usr_2"}));
    auto list = ListGrantIntakeAllow(ctx, tx, ParsedOrg(org));
    ASSERT_TRUE(list) << Text(list);
    ASSERT_EQ(list->size(), 1u);
    // Adding a listed peer again updates its handle but keeps who first added it and when.
    EXPECT_EQ((*list)[0].handle, "second");
    EXPECT_EQ((*list)[0].added_by, "user:usr_1");

    for (auto [peer, want] : {std::pair{"org_peer", 1}, std::pair{"org_stranger", 0}}) {
      auto n = GrantIntakeAllowed(ctx, tx, {o, peer});
      ASSERT_TRUE(n) << Text(n);
      EXPECT_EQ(*n, want) << peer;
    }
    auto gone = RemoveGrantIntakeAllow(ctx, tx, {o, "org_stranger"});
    ASSERT_TRUE(gone) << Text(gone);
    EXPECT_EQ(*gone, 0);
  });
  EXPECT_EQ(Value("SELECT added_at FROM grant_intake_allow WHERE peer_org = 'org_peer'"), first_at);
  // The table refuses an empty peer and the org itself as a peer; 23514 is check_violation. Each
  // try has its own transaction, as the first failure would end a shared one.
  for (const std::string& peer : {std::string(""), org}) {
    Status st = TryInOrg(org, [&](Tx& tx) {
      return AddGrantIntakeAllow(ctx, tx, {o, peer, "", "user:usr_1"});
    });
    EXPECT_EQ(SqlState(st), "23514") << "peer '" << peer << "': " << Text(st);
  }
}

// A denial is kept until the offer it refers to has ended, and then pruned.
TEST_F(GrantsQueryTest, DenialTombstones) {
  KORVEL_REQUIRE_PG();
  std::string org = NewOrg();
  const OrgID o = ParsedOrg(org);
  auto deny = [&](const char* id, Time not_after) {
    return InsertGrantDeniedParams{
        o, id, "org_peer", 2, Hash32(2), ToBytes("offer"), not_after, "user:usr_1"};
  };
  InOrg(org, [&](Tx& tx) {
    EXPECT_TRUE(NoRows(GetGrantDenied(ctx, tx, {ParsedOrg(org), "gr_old"})));
    ASSERT_TRUE(InsertGrantDenied(ctx, tx, deny("gr_old", kNow - seconds(1))));
    ASSERT_TRUE(InsertGrantDenied(ctx, tx, deny("gr_cut", kNow)));
    ASSERT_TRUE(InsertGrantDenied(ctx, tx, deny("gr_new", kNow + days(1))));
    auto got = GetGrantDenied(ctx, tx, {ParsedOrg(org), "gr_new"});
    ASSERT_TRUE(got) << Text(got);
    EXPECT_EQ(got->not_after, kNow + days(1));
    EXPECT_EQ(got->denied_by, "user:usr_1");

    // Prunes strictly before now: gr_old, one second past, goes, while gr_cut, ending exactly at
    // kNow, stays.
    auto pruned = PruneGrantDenied(ctx, tx, {o, kNow});
    ASSERT_TRUE(pruned) << Text(pruned);
    EXPECT_EQ(*pruned, 1);
    EXPECT_TRUE(NoRows(GetGrantDenied(ctx, tx, {ParsedOrg(org), "gr_old"})));
    EXPECT_TRUE(GetGrantDenied(ctx, tx, {ParsedOrg(org), "gr_cut"}));
  });
  // A plain insert, not an upsert: a second denial of the same id is refused even with another
  // expiry, so the first stands.
  Status dup =
      TryInOrg(org, [&](Tx& tx) { return InsertGrantDenied(ctx, tx, deny("gr_new", kNow)); });
  EXPECT_EQ(SqlState(dup), "23505") << Text(dup);
}

}  // namespace
}  // namespace korvel::store::db
