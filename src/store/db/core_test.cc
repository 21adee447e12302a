// The core query file against the migrated schema, as the control role in
// org-scoped transactions: site references and set-once columns, shipped
// and own catalog rows, the instance-wide NAT /64 draw, zone locks, upserts,
// the device archive's paging, the certificate archive, decide-once and the
// housekeeping cutoffs.
#include "store/db/core.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/test_ids.h"
#include "store/db/models_access.h"
#include "store/db/models_net.h"
#include "store/db/models_orgs.h"
#include "store/db/models_pki.h"
#include "store/db/net_testing.h"

namespace korvel::store::db::nettest {
namespace {

using CoreQueriesTest = NetQueryTest;

// The fixture makes "sit_a" match two rows, site sit_a by id and site sit_b by slug. A lookup that
// took whichever row came first could pass by luck, so the id match has to win by rule.
TEST_F(CoreQueriesTest, SiteByRefPrefersTheIdOverAnotherSitesSlug) {
  std::string org = NewOrg();
  // Site B's slug is site A's id.
  Sql(
      fmt::format("INSERT INTO sites (org_id, id, slug) VALUES ('{0}', 'sit_a', 'lan'),"
                  "('{0}', 'sit_b', 'sit_a')",
                  org));
  // "sit_a" is the ambiguous ref and must give the site with that id. "lan" and "sit_b" each match
  // one row, by slug and by id, and "nothing" matches none, which comes back as an error and not
  // as an empty Site.
  struct Case {
    std::string ref;
    std::string want;  // "" for the no-rows error
  } cases[] = {{"sit_a", "sit_a"}, {"lan", "sit_a"}, {"sit_b", "sit_b"}, {"nothing", ""}};
  InOrg(org, [&](Tx& tx) {
    for (const Case& c : cases) {
      Result<Site> s = GetSiteByRef(ctx, tx, {ParsedOrg(org), c.ref});
      if (c.want.empty()) {
        EXPECT_TRUE(NoRows(s)) << c.ref << ": " << Text(s);
      } else {
        // A failed ASSERT returns from the lambda alone, so it ends this callback and not the test
        // body. The same holds for the ASSERT lines inside the other InOrg callbacks.
        ASSERT_TRUE(s) << c.ref << ": " << Text(s);
        EXPECT_EQ(s->id, c.want) << c.ref;
      }
    }
  });
}

TEST_F(CoreQueriesTest, SiteNat64IsSetOnceAndOptionalColumnsClear) {
  std::string org = NewOrg();
  InOrg(org, [&](Tx& tx) {
    // sit_1 starts with a NAT slice and a LAN interface, so that clearing them further down is a
    // visible change. sit_2 starts with neither.
    ASSERT_TRUE(InsertSite(ctx, tx,
                           {ParsedOrg(org),
                            "sit_1",
                            "hq",
                            {Prefix("10.1.0.0/16")},
                            Prefix("100.116.0.0/24"),
                            "eth1"}));
    ASSERT_TRUE(
        InsertSite(ctx, tx, {ParsedOrg(org), "sit_2", "branch", {}, std::nullopt, std::nullopt}));
    // The setter reports the number of rows changed: 1 for the first set, 0 for a site that
    // already has a prefix, 0 for an unknown site. A caller can't tell the last two apart by the
    // count. value_or(-1) keeps an SQL error distinct from 0 rows.
    EXPECT_EQ(
        SetSiteNat64(ctx, tx, {ParsedOrg(org), "sit_1", 7, Prefix("64:ff9b:1::/96")}).value_or(-1),
        1);
    EXPECT_EQ(
        SetSiteNat64(ctx, tx, {ParsedOrg(org), "sit_1", 8, Prefix("64:ff9b:2::/96")}).value_or(-1),
        0);
    EXPECT_EQ(SetSiteNat64(ctx, tx, {ParsedOrg(org), "sit_none", 9, Prefix("64:ff9b:3::/96")})
                  .value_or(-1),
              0);
    // Unlike the NAT64 pair, these two columns may be rewritten, and nullopt stores NULL. Both
    // calls count the row as changed.
    EXPECT_EQ(SetSiteLanIface(ctx, tx, {ParsedOrg(org), "sit_1", std::nullopt}).value_or(-1), 1);
    EXPECT_EQ(SetSiteNatSlice(ctx, tx, {ParsedOrg(org), "sit_1", std::nullopt}).value_or(-1), 1);
    Result<Site> s = GetSite(ctx, tx, {ParsedOrg(org), "sit_1"});
    ASSERT_TRUE(s) << Text(s);
    // Index 7 with the first prefix shows that the refused call with index 8 left both columns
    // alone.
    EXPECT_EQ(s->nat64_index, 7);
    EXPECT_EQ(s->nat64_prefix, Prefix("64:ff9b:1::/96"));
    EXPECT_EQ(s->lan_cidrs, std::vector<IPPrefix>{Prefix("10.1.0.0/16")});
    EXPECT_FALSE(s->lan_iface.has_value());
    EXPECT_FALSE(s->nat_slice.has_value());
    Result<std::vector<Site>> all = ListSites(ctx, tx, org);
    ASSERT_TRUE(all) << Text(all);
    ASSERT_EQ(all->size(), 2u);
    // sit_1 ("hq") was inserted first and has the lower id, so "branch" in front can come from
    // neither insertion order nor id order.
    EXPECT_EQ((*all)[0].slug, "branch");  // by slug
  });
  // Two sites of one org never share a /96: the later setter is refused.
  Status st = TryInOrg(org, [&](Tx& tx) {
    // This runs in a transaction of its own, because PostgreSQL rejects further statements in a
    // transaction once one has failed. sit_2 has no prefix yet, so the set-once rule doesn't stop
    // it and the write reaches the unique check.
    return StatusOf(SetSiteNat64(ctx, tx, {ParsedOrg(org), "sit_2", 7, Prefix("64:ff9b:1::/96")}));
  });
  // 23505 is PostgreSQL's unique_violation. The call repeats both the index and the prefix of
  // sit_1, so the code alone doesn't tell which of the two clashed.
  EXPECT_EQ(SqlState(st), "23505") << Text(st);
}

TEST_F(CoreQueriesTest, ProfilesListTheCatalogBesideTheOrgsOwn) {
  std::string org = NewOrg();
  InOrg(org, [&](Tx& tx) {
    // The org's profile takes the name of a shipped one. It must be added beside that row and not
    // replace it: 8 shipped rows plus this one make the 9 expected below. Adding or dropping a
    // shipped profile changes both counts in this test.
    ASSERT_TRUE(UpsertProfile(ctx, tx, {org, "ssh", json::RawJson{"[2222]"}}));
    Result<std::vector<ListProfilesRow>> rows = ListProfiles(ctx, tx, org);
    ASSERT_TRUE(rows) << Text(rows);
    ASSERT_EQ(rows->size(), 9u);
    std::vector<std::string> ssh;
    for (const ListProfilesRow& r : *rows)
      if (r.name == "ssh") ssh.push_back(r.org_id.value_or("catalog") + " " + r.ports.text);
    EXPECT_EQ(ssh, (std::vector<std::string>{"catalog [22]", org + " [2222]"}));
    // Without an org the query returns just the shipped rows, even though the transaction is
    // scoped to an org that has a profile of its own.
    Result<std::vector<ListProfilesRow>> catalog = ListProfiles(ctx, tx, std::nullopt);
    ASSERT_TRUE(catalog) << Text(catalog);
    EXPECT_EQ(catalog->size(), 8u);
    for (const ListProfilesRow& r : *catalog) EXPECT_FALSE(r.org_id.has_value()) << r.name;
    // A shipped profile is never the org's to delete.
    EXPECT_EQ(DeleteProfile(ctx, tx, {org, "rdp"}).value_or(-1), 0);
  });
  // Read outside the org's transaction, this shows that the shipped row is still in the table
  // after the delete that counted 0.
  EXPECT_EQ(Value("SELECT count(*) FROM profiles WHERE name = 'rdp'"), "1");
}

TEST_F(CoreQueriesTest, UpsertProfileReplacesOnlyThePorts) {
  std::string org = NewOrg();
  InOrg(org, [&](Tx& tx) {
    ASSERT_TRUE(UpsertProfile(ctx, tx, {org, "app", json::RawJson{"[8080]"}}));
  });
  // Both timestamps are moved far into the past between the two upserts. The checks then don't
  // depend on clock resolution: any fresh stamp is later than 2020.
  Sql("UPDATE profiles SET created_at = '2020-01-01Z', updated_at = '2020-01-01Z' "
      "WHERE name = 'app'");
  InOrg(org, [&](Tx& tx) {
    ASSERT_TRUE(UpsertProfile(ctx, tx, {org, "app", json::RawJson{"[9090]"}}));
  });
  EXPECT_EQ(Value("SELECT ports FROM profiles WHERE name = 'app'"), "[9090]");
  // An unchanged created_at shows that the second upsert updated the existing row. A delete
  // followed by an insert would have given it a new creation time.
  EXPECT_EQ(Value("SELECT created_at = '2020-01-01Z' FROM profiles WHERE name = 'app'"), "true");
  EXPECT_EQ(Value("SELECT updated_at > '2020-01-01Z' FROM profiles WHERE name = 'app'"), "true");
}

TEST_F(CoreQueriesTest, NatAllocationDrawSeesHeldPrefixesOfEveryOrg) {
  std::string a = NewOrg(), b = NewOrg();
  // Org b holds this /64 before org a draws. The rows go in through Sql because the draws below
  // are all made in the scope of org a.
  Sql(fmt::format("INSERT INTO nat_allocations (org_id, prefix) VALUES ('{}', '2001:db8:1::/64')",
                  b));
  Sql("INSERT INTO nat_prefixes_burnt (prefix) VALUES ('2001:db8:dead::/64')");
  struct Case {
    std::string prefix;
    int64_t want;
    // Empty when the transaction is expected to succeed. P0001 is the code PostgreSQL gives to a
    // plain RAISE EXCEPTION.
    std::string sqlstate;
  } cases[] = {
      {"2001:db8:1::/64", 0, ""},          // another org holds it, invisibly
      {"2001:db8:2::/64", 1, ""},          // free
      {"2001:db8:2::/64", 0, ""},          // now this org's
      {"2001:db8:dead::/64", 0, "P0001"},  // burnt: an error, not a count
  };
  InOrg(a, [&](Tx& tx) {
    // Org a asks for the rows of org b by id and gets an empty list without an error. The first
    // case below therefore can't be explained by a seeing the row: the draw has to notice a holder
    // that a's own queries don't show.
    Result<std::vector<NatAllocation>> seen = ListNatAllocations(ctx, tx, b);
    ASSERT_TRUE(seen) << Text(seen);
    EXPECT_TRUE(seen->empty());
  });
  // The order of the cases matters. The third expects 0 because the second has already taken
  // 2001:db8:2::/64, so a successful draw has to outlast its transaction. The burnt prefix fails
  // its transaction, which is why each case gets its own.
  for (const Case& c : cases) {
    int64_t n = -1;
    Status st = AttemptInOrg(a, [&](Tx& tx) {
      Result<int64_t> r = InsertNatAllocationIfFree(ctx, tx, {ParsedOrg(a), Prefix(c.prefix)});
      if (r) n = *r;
      return StatusOf(r);
    });
    EXPECT_EQ(SqlState(st), c.sqlstate) << c.prefix << ": " << Text(st);
    // The count is meaningful only after success. For the burnt prefix n keeps its initial -1 and
    // the want of 0 is not compared.
    if (st) {
      EXPECT_EQ(n, c.want) << c.prefix;
    }
  }
  // The counterpart for a registry-allocated /64 refuses a held one.
  Status held = TryInOrg(a, [&](Tx& tx) {
    // For the same held prefix InsertNatAllocationIfFree returned 0 rows, while this insert fails
    // with a unique violation. Callers of the two have to handle a taken prefix differently.
    return InsertNatAllocation(ctx, tx, {ParsedOrg(a), Prefix("2001:db8:1::/64"), Hash32(1)});
  });
  EXPECT_EQ(SqlState(held), "23505") << Text(held);
  // Exactly one row means that org b's allocation is intact and none of org a's attempts added a
  // second.
  EXPECT_EQ(Value("SELECT count(*) FROM nat_allocations WHERE prefix = '2001:db8:1::/64'"), "1");
  Status burnt = TryInOrg(a, [&](Tx& tx) {
    return StatusOf(
        InsertNatAllocationIfFree(ctx, tx, {ParsedOrg(a), Prefix("2001:db8:dead::/64")}));
  });
  // A Status is true on success, and then there is no error to read. Using nullptr for that case
  // lets the next ASSERT report it instead of calling error() on a success.
  const PgError* pg = burnt ? nullptr : As<PgError>(burnt.error());
  ASSERT_NE(pg, nullptr) << Text(burnt);
  // P0001 is shared by every plain RAISE EXCEPTION, so the text is what identifies this refusal.
  // The whole message is compared, so rewording it in the schema means changing it here too.
  EXPECT_EQ(pg->message,
            "NAT /64 2001:db8:dead::/64 belonged to a purged org and is never reused (decision "
            "386)");
}

// Two sessions of the control role in one org's scope, for lock tests.
class ScopedSession {
 public:
  // Opens a transaction and leaves it open, so that locks taken through conn() last until the
  // object is destroyed. EXPECT is used because a constructor can't use the ASSERT macros, which
  // return from the function.
  ScopedSession(const Context& ctx, const std::string& url, const std::string& org) : ctx_(ctx) {
    auto c = Conn::Connect(ctx, url);
    EXPECT_TRUE(c) << Text(c);
    // conn_ stays null after a failed connect, and the destructor checks for that.
    if (!c) return;
    conn_ = std::move(*c);
    // SET LOCAL has an effect only inside a transaction, so BEGIN comes first. With the timeout a
    // blocked lock request fails after 200 ms; without it the test would hang, since the session
    // holding the lock is driven by the same thread.
    EXPECT_TRUE(conn_->ExecSimple(ctx, "BEGIN; SET LOCAL lock_timeout = '200ms'"));
    // The last argument, true, limits the setting to this transaction. set_config is used because
    // it takes the org as a bound parameter, which SET LOCAL can't.
    EXPECT_TRUE(conn_->Exec(ctx, "SELECT set_config('app.org_id', $1, true)", Args(org)));
  }
  ~ScopedSession() {
    // ROLLBACK releases the row locks and also ends a transaction that a failed statement has
    // aborted, as happens to the second session in the zone lock test. The result is dropped
    // because a destructor has no one to report it to.
    if (conn_) (void)conn_->ExecSimple(ctx_, "ROLLBACK");
  }
  // Requires a successful connect, as it dereferences conn_ unchecked.
  Conn& conn() { return *conn_; }

 private:
  // Held by value, so the destructor can still run its ROLLBACK whatever becomes of the caller's
  // object.
  Context ctx_;
  std::unique_ptr<Conn> conn_;
};

TEST_F(CoreQueriesTest, ZoneReadsShareTheRowAndChangesTakeItAlone) {
  std::string org = NewOrg();
  InOrg(org, [&](Tx& tx) {
    // The four flags are, in order, takes_profiles, ping, techs_only and shareable. They are plain
    // positional bools, so swapping two of them compiles without a warning.
    ASSERT_TRUE(InsertNetZone(ctx, tx, {ParsedOrg(org), "lab", true, true, false, false, "teal"}));
  });
  // Both transactions stay open side by side to the end of the test. The zone has to be committed
  // before this point, or neither session could see it.
  ScopedSession reader(ctx, db().control_url, org), other(ctx, db().control_url, org);
  // This read leaves a share lock on the zone row, held until reader is destroyed. Someone
  // assigning to the zone can thus rely on its flags until they commit.
  Result<NetZone> z = GetNetZone(ctx, reader.conn(), {ParsedOrg(org), "lab"});
  ASSERT_TRUE(z) << Text(z);
  EXPECT_TRUE(z->takes_profiles && z->ping && !z->techs_only);
  // A second assignment reads alongside; a change waits and times out.
  EXPECT_TRUE(GetNetZone(ctx, other.conn(), {ParsedOrg(org), "lab"})) << "share locks conflict";
  // The second session has its own share lock from the line before, which doesn't block it. The
  // lock of reader does, so the request waits 200 ms and fails with 55P03, lock_not_available.
  Result<NetZone> change = GetNetZoneForUpdate(ctx, other.conn(), {ParsedOrg(org), "lab"});
  EXPECT_EQ(SqlState(change), "55P03") << Text(change);
}

TEST_F(CoreQueriesTest, ZoneUpdatesAndRefusedZones) {
  std::string org = NewOrg();
  InOrg(org, [&](Tx& tx) {
    ASSERT_TRUE(InsertNetZone(ctx, tx, {ParsedOrg(org), "lab", true, true, false, false, "teal"}));
    // Each flag and the colour differ from the inserted values, so a column that the update
    // skipped would keep its old value.
    EXPECT_TRUE(UpdateNetZone(ctx, tx, {ParsedOrg(org), "lab", false, false, true, true, "red"}));
    EXPECT_TRUE(
        UpdateNetZone(ctx, tx, {ParsedOrg(org), "absent", false, false, false, false, "red"}));
    Result<std::vector<NetZone>> zones = ListNetZones(ctx, tx, org);
    ASSERT_TRUE(zones) << Text(zones);
    // Still one zone: updating "absent" succeeded but created nothing. UpdateNetZone gives no sign
    // that no row matched, whereas DeleteNetZone below returns the count 0.
    ASSERT_EQ(zones->size(), 1u);
    EXPECT_TRUE((*zones)[0].techs_only && (*zones)[0].shareable);
    EXPECT_EQ((*zones)[0].colour, "red");
    EXPECT_EQ(DeleteNetZone(ctx, tx, {ParsedOrg(org), "absent"}).value_or(-1), 0);
  });
  // 23514 is check_violation and 23505 unique_violation. The names "default" and "tech" are
  // refused even with harmless flags. The last case relies on the "lab" zone committed by the
  // block above.
  struct Case {
    NetZoneParams zone;
    std::string sqlstate;
  } cases[] = {
      {{ParsedOrg(org), "default", false, false, false, false, "red"}, "23514"},
      {{ParsedOrg(org), "tech", false, false, false, false, "red"}, "23514"},
      {{ParsedOrg(org), "quiet", true, false, true, false, "red"},
       "23514"},  // techs-only takes profiles
      {{ParsedOrg(org), "lab", false, false, false, false, "red"}, "23505"},
  };
  for (const Case& c : cases) {
    // One transaction for each case, since a refused insert aborts the transaction it ran in.
    Status st = TryInOrg(org, [&](Tx& tx) { return InsertNetZone(ctx, tx, c.zone); });
    EXPECT_EQ(SqlState(st), c.sqlstate) << c.zone.name << ": " << Text(st);
  }
}

TEST_F(CoreQueriesTest, NodeWindowUpsertReplacesAllButTheKeyAndCreation) {
  std::string org = NewOrg();
  Sql(fmt::format("INSERT INTO sites (org_id, id, slug) VALUES ('{}', 'sit_1', 'hq')", org));
  InOrg(org, [&](Tx& tx) {
    // The first version fills in all the optional columns. The second passes nullopt for them, so
    // an upsert that kept old values where the new ones are NULL would be caught.
    ASSERT_TRUE(UpsertNodeWindow(ctx, tx,
                                 {ParsedOrg(org), "night", "gateway", "sit_1", "Mon", "02:00", 60,
                                  "AA:BB:CC:DD:EE:FF", "gw1"}));
  });
  // Moving created_at back makes the first insert recognisable: a row built anew by the second
  // upsert would carry the present time.
  Sql("UPDATE node_windows SET created_at = '2020-01-01Z'");
  InOrg(org, [&](Tx& tx) {
    ASSERT_TRUE(UpsertNodeWindow(ctx, tx,
                                 {ParsedOrg(org), "night", "relay", std::nullopt, "Sun", "03:30",
                                  240, std::nullopt, std::nullopt}));
    Result<std::vector<NodeWindow>> w = ListNodeWindows(ctx, tx, ParsedOrg(org));
    ASSERT_TRUE(w) << Text(w);
    ASSERT_EQ(w->size(), 1u);
    const NodeWindow& n = (*w)[0];
    EXPECT_EQ(n.kind, "relay");
    // Tests whether the optionals hold a value, so the line fails if even one of the three
    // survived the second upsert.
    EXPECT_FALSE(n.site_id || n.mac || n.host);
    EXPECT_EQ(n.day + " " + n.start_time, "Sun 03:30");
    EXPECT_EQ(n.length_minutes, 240);
    EXPECT_EQ(n.created_at, At("2020-01-01T00:00:00Z"));
  });
  // Apart from its length this window has the same form as the accepted "night" one. 29 minutes
  // breaks a check constraint, while 60 and 240 passed.
  Status st = TryInOrg(org, [&](Tx& tx) {
    return UpsertNodeWindow(ctx, tx,
                            {ParsedOrg(org), "short", "relay", std::nullopt, "Mon", "02:00", 29,
                             std::nullopt, std::nullopt});
  });
  EXPECT_EQ(SqlState(st), "23514") << Text(st);
}

TEST_F(CoreQueriesTest, FlagDeviceNamesFlagsOnlyThatTarget) {
  std::string org = NewOrg();
  // Names a and c point at the same device but differ in state, so flagging has to go by target
  // alone. Name b belongs to another device and is the control.
  Sql(
      fmt::format("INSERT INTO names (org_id, label, target, state) VALUES "
                  "('{0}', 'a', 'device:dev_1', 'internal'), ('{0}', 'b', 'device:dev_2', "
                  "'internal'), ('{0}', 'c', 'device:dev_1', 'public')",
                  org));
  InOrg(org, [&](Tx& tx) {
    ASSERT_TRUE(FlagDeviceNames(ctx, tx, {ParsedOrg(org), "device:dev_1"}));
    // A target without names is no error and changes nothing.
    ASSERT_TRUE(FlagDeviceNames(ctx, tx, {ParsedOrg(org), "device:dev_none"}));
    Result<std::vector<Name>> names = ListNames(ctx, tx, ParsedOrg(org));
    ASSERT_TRUE(names) << Text(names);
    std::string flags;
    // Builds one string of label and mark, so a single comparison checks the flags, the number of
    // rows and the order by label: "a+b-c+".
    for (const Name& n : *names) flags += n.label + (n.flagged ? "+" : "-");
    EXPECT_EQ(flags, "a+b-c+");
  });
}

TEST_F(CoreQueriesTest, EgressCatalogListsShippedAndOwnEntriesOfOneName) {
  std::string org = NewOrg(), other = NewOrg();
  Sql(
      fmt::format("INSERT INTO egress_catalog (org_id, name, cidrs, notes) VALUES "
                  "(NULL, 'cloud', '{{203.0.113.0/24}}', 'shipped'),"
                  "('{0}', 'cloud', '{{198.51.100.0/24}}', 'own'),"
                  "('{0}', 'apps', '{{192.0.2.0/24}}', 'own'),"
                  "('{1}', 'cloud', '{{192.0.2.0/25}}', 'theirs')",
                  org, other));
  InOrg(org, [&](Tx& tx) {
    Result<std::vector<ListEgressCatalogRow>> rows = ListEgressCatalog(ctx, tx, org);
    ASSERT_TRUE(rows) << Text(rows);
    // A multiset ignores order, because the test doesn't fix which of the two "cloud" rows comes
    // first. That the list is sorted by name is checked by "apps" at the front, which was inserted
    // after both.
    std::multiset<std::string> got;
    for (const ListEgressCatalogRow& r : *rows) got.insert(r.name + ":" + r.notes);
    EXPECT_EQ(got, (std::multiset<std::string>{"apps:own", "cloud:own", "cloud:shipped"}));
    EXPECT_EQ(rows->front().name, "apps");
  });
}

// --- the device archive -----------------------------------------------------

TEST_F(CoreQueriesTest, ArchivedDevicesPageNewestFirstAndReadTheStoredRow) {
  std::string org = NewOrg();
  InOrg(org, [&](Tx& tx) {
    // dev_A carries a full JSON copy of the device, while dev_B and dev_C carry an empty object.
    // The listing has to take its columns from that JSON and cope with missing keys.
    ASSERT_TRUE(
        ArchiveDevice(ctx, tx,
                      {"dev_A", ParsedOrg(org),
                       json::RawJson{R"({"name":"laptop","hostname":"lt","kind":"endpoint",)"
                                     R"("status":"revoked","status_at":"2024-05-01T10:00:00Z"})"},
                       "forgotten", "run_1"}));
    ASSERT_TRUE(ArchiveDevice(
        ctx, tx, {"dev_B", ParsedOrg(org), json::RawJson{"{}"}, "reaped", std::nullopt}));
    ASSERT_TRUE(ArchiveDevice(
        ctx, tx, {"dev_C", ParsedOrg(org), json::RawJson{"{}"}, "reaped", std::nullopt}));
  });
  // dev_B and dev_C were archived at one instant; dev_A earlier.
  Sql("UPDATE devices_archive SET archived_at = '2024-06-01Z' WHERE id IN ('dev_B', 'dev_C');"
      "UPDATE devices_archive SET archived_at = '2024-05-02Z' WHERE id = 'dev_A'");
  InOrg(org, [&](Tx& tx) {
    // A page starts after a cursor of archived_at and id. For the first page the time merely has
    // to be later than that of any row.
    Time far = At("9999-01-01T00:00:00Z");
    Result<std::vector<ListArchivedDevicesRow>> page =
        ListArchivedDevices(ctx, tx, {ParsedOrg(org), far, "", 1});
    ASSERT_TRUE(page) << Text(page);
    ASSERT_EQ(page->size(), 1u);
    const ListArchivedDevicesRow& c = (*page)[0];
    // dev_B and dev_C share one archived_at, so the id breaks the tie, highest first.
    EXPECT_EQ(c.id, "dev_C");
    EXPECT_EQ(c.name, "");                               // no "name" key
    EXPECT_EQ(c.status_at, At("2024-06-01T00:00:00Z"));  // no "status_at": archived_at
    // The cursor is the last row of the previous page. With the time alone, a strict comparison
    // would skip dev_B and a loose one would return dev_C again; the id settles it. c refers into
    // page, so it must not be used after this assignment.
    page = ListArchivedDevices(ctx, tx, {ParsedOrg(org), c.archived_at, c.id, 5});
    ASSERT_TRUE(page) << Text(page);
    ASSERT_EQ(page->size(), 2u);
    EXPECT_EQ((*page)[0].id, "dev_B");
    const ListArchivedDevicesRow& a = (*page)[1];
    EXPECT_EQ(a.id + " " + a.name + " " + a.hostname + " " + a.kind + " " + a.status,
              "dev_A laptop lt endpoint revoked");
    // Taken from the stored JSON, and a day before the row's archived_at of 2024-05-02, so the
    // fallback seen on dev_C was not used here.
    EXPECT_EQ(a.status_at, At("2024-05-01T10:00:00Z"));
    EXPECT_EQ(a.reap_run_id, "run_1");
    Result<DevicesArchive> row =
        GetArchivedDevice(ctx, tx, {ParsedOrg(org), korvel::NamedDevice("dev_A")});
    ASSERT_TRUE(row) << Text(row);
    EXPECT_EQ(row->reason, "forgotten");
    // Deleting the archive row is final: the same lookup that just succeeded now finds nothing.
    EXPECT_EQ(DeleteArchivedDevice(ctx, tx, {ParsedOrg(org), "dev_A"}).value_or(-1), 1);
    EXPECT_TRUE(NoRows(GetArchivedDevice(ctx, tx, {ParsedOrg(org), korvel::NamedDevice("dev_A")})));
  });
  Status again = TryInOrg(org, [&](Tx& tx) {
    // dev_B is still archived. A second archiving fails as a duplicate, so the first record and
    // its reason can't be overwritten.
    return ArchiveDevice(ctx, tx,
                         {"dev_B", ParsedOrg(org), json::RawJson{"{}"}, "again", std::nullopt});
  });
  EXPECT_EQ(SqlState(again), "23505") << Text(again);
}

// --- the certificate archive and blocklist housekeeping ------------------------

class CertQueriesTest : public CoreQueriesTest {
 protected:
  // A CA and certificates of the org: fp digit, subject kind, state, not_after.
  void Certs(const std::string& org,
             std::initializer_list<std::tuple<char, std::string, std::string, std::string>> rows) {
    // The certificates below name this CA in ca_id, so it goes in first. Its id derives from the
    // org, and ON CONFLICT DO NOTHING lets a test call Certs more than once for one org.
    Sql(fmt::format(
        "INSERT INTO cas (id, org_id, ca_sha, networks, unsafe_networks, not_before, not_after, "
        "pem, state, signer_key_ref) VALUES ('ca_{0}', '{0}', '{1}', '{{}}', '{{}}', "
        "'2024-01-01Z', '2030-01-01Z', 'pem', 'active', 'ref') "
        "ON CONFLICT DO NOTHING",
        org, std::string(64, org.back())));
    for (const auto& [fp, kind, state, not_after] : rows) {
      // The arguments are not in tuple order: not_after comes before state, as in the column list.
      // Both are strings, so a mix-up would not show until PostgreSQL parses them.
      Sql(fmt::format(
          "INSERT INTO issued_certs (fp, org_id, ca_id, subject_kind, host_pub, networks, groups, "
          "not_before, not_after, issuance_path, state, pem) VALUES ('{}', '{}', 'ca_{}', '{}', "
          "'\\x01', '{{}}', '{{}}', '2024-01-01Z', '{}', 'check-in', '{}', 'pem')",
          Fp(fp), org, org, kind, not_after, state));
    }
  }
};

TEST_F(CertQueriesTest, ExpiredCertsMoveToTheArchiveExceptProbes) {
  std::string org = NewOrg();
  // The cutoff used below is 2024-04-01. Certificates 1, 2 and 3 expired before it in three
  // different states, so neither state nor kind affects whether a certificate counts as expired.
  Certs(org, {{'1', "endpoint", "revoked", "2024-03-01Z"},
              {'2', "probe", "live", "2024-03-01Z"},
              {'3', "endpoint", "superseded", "2024-02-01Z"},
              {'4', "endpoint", "live", "2024-04-01Z"},  // exactly at the cutoff: stays
              {'5', "endpoint", "live", "2025-01-01Z"}});
  // Certificate 3 is already archived, with a pem that differs from the live row. Archiving it
  // again must neither fail nor overwrite. SELECT * works because both tables have matching
  // columns in the same order.
  Sql(
      fmt::format("INSERT INTO issued_certs_archive SELECT * FROM issued_certs WHERE fp = '{}';"
                  "UPDATE issued_certs_archive SET pem = 'first' WHERE fp = '{}'",
                  Fp('3'), Fp('3')));
  InOrg(org, [&](Tx& tx) {
    Result<std::vector<std::string>> expired =
        ListExpiredCerts(ctx, tx, {ParsedOrg(org), At("2024-04-01T00:00:00Z")});
    ASSERT_TRUE(expired) << Text(expired);
    std::set<std::string> got(expired->begin(), expired->end());
    EXPECT_EQ(got, (std::set<std::string>{Fp('1'), Fp('2'), Fp('3')}));
    for (const std::string& fp : *expired) {
      // Archive first, then delete: ArchiveCert gets just the org and fingerprint, so it has to
      // copy from the live row. It also succeeds for the probe, which it leaves out of the
      // archive, and the probe is then deleted like the rest.
      ASSERT_TRUE(ArchiveCert(ctx, tx, {ParsedOrg(org), fp})) << fp;
      EXPECT_EQ(DeleteCert(ctx, tx, {ParsedOrg(org), fp}).value_or(-1), 1) << fp;
    }
    EXPECT_TRUE(ArchiveCert(ctx, tx, {ParsedOrg(org), Fp('9')}));  // unknown: nothing, no error
    Result<std::vector<IssuedCert>> live = ListLiveCerts(ctx, tx, org);
    ASSERT_TRUE(live) << Text(live);
    // Certificates 4 and 5 remain, since neither was before the cutoff.
    ASSERT_EQ(live->size(), 2u);
    EXPECT_EQ((*live)[0].fp, Fp('4'));  // by not_after
  });
  // Each entry is the first digit of the fingerprint followed by the pem. Certificate 2 is missing
  // because it is a probe, and "3first" shows that the earlier archive copy was kept.
  EXPECT_EQ(Value("SELECT string_agg(left(fp, 1) || pem, ',' ORDER BY fp) FROM "
                  "issued_certs_archive"),
            "1pem,3first");
}

TEST_F(CertQueriesTest, ExpiredBlocklistEntriesGoStrictlyBeforeTheCutoff) {
  std::string org = NewOrg();
  Sql(
      fmt::format("INSERT INTO blocklist (org_id, fp, reason, cert_not_after) VALUES "
                  "('{0}', '{1}', 'revoked', '2024-01-01Z'), ('{0}', '{2}', 'revoked', "
                  "'2024-02-01Z'), ('{0}', '{3}', 'revoked', '2024-03-01Z')",
                  org, Fp('1'), Fp('2'), Fp('3')));
  InOrg(org, [&](Tx& tx) {
    // Of the three entries, the one from January goes. The February entry equals the cutoff and
    // stays, as does the March one, which leaves the 2 counted below.
    EXPECT_EQ(
        DeleteExpiredBlocklist(ctx, tx, {ParsedOrg(org), At("2024-02-01T00:00:00Z")}).value_or(-1),
        1);
  });
  EXPECT_EQ(Value("SELECT count(*) FROM blocklist"), "2");
}

// --- approvals, admin devices ---------------------------------------------------

TEST_F(CoreQueriesTest, AnApprovalIsDecidedOnce) {
  std::string org = NewOrg();
  Sql(
      fmt::format("INSERT INTO approvals (id, org_id, kind, subject, requested_by) VALUES "
                  "('apr_1', '{}', 'device', '{{}}', 'user:u1')",
                  org));
  struct Step {
    std::string id, state;
    int64_t want;
  } steps[] = {{"apr_1", "approved", 1}, {"apr_1", "denied", 0}, {"apr_none", "approved", 0}};
  // The steps build on each other. The denial gets 0 because the approval before it was committed,
  // and the unknown id gets 0 as well, so the count doesn't say which of the two happened.
  for (const Step& s : steps) {
    InOrg(org, [&](Tx& tx) {
      EXPECT_EQ(DecideApproval(ctx, tx, {ParsedOrg(org), s.id, s.state, "user:u2"}).value_or(-1),
                s.want)
          << s.id << " " << s.state;
    });
  }
  // The denial left no trace. Joining with || yields NULL if any part is NULL, so an unset
  // decided_by would also fail this comparison.
  EXPECT_EQ(Value("SELECT state || ' ' || decided_by || ' ' || (decided_at IS NOT NULL) FROM "
                  "approvals"),
            "approved user:u2 true");
}

TEST_F(CoreQueriesTest, AdminDevicesOfOnePersonInCreationOrder) {
  std::string org = NewOrg();
  std::string k1 = NewKey(), k2 = NewKey(), k3 = NewKey();
  // Key k1 is inserted first but created later than k2, which separates creation order from
  // insertion order. k3 is the oldest of all but belongs to another user, so it must lead the
  // org's list and be absent from usr_a's.
  Sql(
      fmt::format("INSERT INTO admin_devices (org_id, kid, user_id, status, created_at) VALUES "
                  "('{0}', '{1}', 'usr_a', 'approved', '2024-02-01Z'),"
                  "('{0}', '{2}', 'usr_a', 'pending', '2024-01-01Z'),"
                  "('{0}', '{3}', 'usr_b', 'pending', '2023-01-01Z')",
                  org, k1, k2, k3));
  InOrg(org, [&](Tx& tx) {
    Result<std::vector<ListUserAdminDevicesRow>> mine =
        ListUserAdminDevices(ctx, tx, {ParsedOrg(org), "usr_a"});
    ASSERT_TRUE(mine) << Text(mine);
    ASSERT_EQ(mine->size(), 2u);
    EXPECT_EQ((*mine)[0].kid, k2);
    Result<std::vector<AdminDevice>> all = ListAdminDevices(ctx, tx, ParsedOrg(org));
    ASSERT_TRUE(all) << Text(all);
    ASSERT_EQ(all->size(), 3u);
    EXPECT_EQ((*all)[0].kid, k3);
    Result<AdminDevice> one = GetAdminDevice(ctx, tx, {ParsedOrg(org), ParsedKey(k1)});
    ASSERT_TRUE(one) << Text(one);
    EXPECT_EQ(one->status, AdminDeviceStatus::kApproved);
  });
}

// --- housekeeping -----------------------------------------------------------

TEST_F(CoreQueriesTest, LeasesAreReleasedOnlyOnceTheirHoldHasPassed) {
  std::string org = NewOrg();
  // A NULL held_until means the lease has no end and is never released here. The second hold ended
  // a second ago and is released, and the third runs for another hour and stays.
  Sql(
      fmt::format("INSERT INTO addr_leases (org_id, addr, purpose, held_until) VALUES "
                  "('{0}', 'fd00::1', 'device', NULL), ('{0}', 'fd00::2', 'device', now() - "
                  "interval '1 second'), ('{0}', 'fd00::3', 'device', now() + interval '1 hour')",
                  org));
  InOrg(org, [&](Tx& tx) {
    EXPECT_EQ(ReleaseExpiredLeases(ctx, tx, org).value_or(-1), 1);
    Result<std::vector<AddrLease>> left = ListLeases(ctx, tx, org);
    ASSERT_TRUE(left) << Text(left);
    ASSERT_EQ(left->size(), 2u);
    EXPECT_EQ((*left)[0].addr, Addr("fd00::1"));
    EXPECT_EQ((*left)[1].addr, Addr("fd00::3"));
    // An empty second argument matches nothing. It is not read as "no filter", although fd00::3 is
    // still on hold.
    Result<std::vector<ListDeviceLeaseHoldsRow>> none =
        ListDeviceLeaseHolds(ctx, tx, {ParsedOrg(org), {}});
    ASSERT_TRUE(none) << Text(none);
    EXPECT_TRUE(none->empty());
  });
}

TEST_F(CoreQueriesTest, FinishedJoinCodesArePurgedBeforeTheCutoff) {
  std::string org = NewOrg();
  // name, expires_at, used/cap, revoked, updated_at; cutoff 2024-06-01.
  struct Code {
    // Serves as the code's identity: the hash is this byte repeated 32 times, so code 1 is
    // 0101...01.
    int n;
    std::string expires_at;
    int used, cap;
    bool revoked;
    std::string updated_at;
    bool purged;
  } codes[] = {
      {1, "2024-05-01Z", 0, 5, false, "2024-07-01Z", true},   // expired, whatever its use
      {2, "2025-01-01Z", 5, 5, false, "2024-05-01Z", true},   // used up long ago
      {3, "2025-01-01Z", 5, 5, false, "2024-06-01Z", false},  // used up at the cutoff
      {4, "2025-01-01Z", 0, 5, true, "2024-05-01Z", true},    // revoked long ago
      {5, "2025-01-01Z", 0, 5, true, "2024-06-02Z", false},   // revoked lately
      {6, "2024-06-01Z", 1, 5, false, "2024-05-01Z", false},  // expires at the cutoff
  };
  // A code goes when it expired before the cutoff, or when it is used up or revoked and was last
  // updated before the cutoff. Code 6 has an old update but 4 uses left and expires exactly at the
  // cutoff, so it meets neither condition.
  for (const Code& c : codes) {
    // The user triggers are off while updated_at is set, so that none of them can stamp the row
    // with the present time. They are switched on again at once, so the purge runs against the
    // table in its normal state.
    Sql(
        fmt::format("INSERT INTO join_codes (hash, org_id, kind, created_by, cap, used, "
                    "expires_at, revoked) VALUES (decode(repeat('{:02x}', 32), 'hex'), '{}', "
                    "'fleet', 'user:u', {}, {}, '{}', {});"
                    "ALTER TABLE join_codes DISABLE TRIGGER USER;"
                    "UPDATE join_codes SET updated_at = '{}' WHERE org_id = '{}' AND "
                    "hash = decode(repeat('{:02x}', 32), 'hex');"
                    "ALTER TABLE join_codes ENABLE TRIGGER USER",
                    c.n, org, c.cap, c.used, c.expires_at, c.revoked, c.updated_at, org, c.n));
  }
  InOrg(org, [&](Tx& tx) {
    // Codes 1, 2 and 4. The loop after this checks each code by itself, since a count of 3 could
    // also come from the wrong three.
    EXPECT_EQ(PurgeJoinCodes(ctx, tx, {ParsedOrg(org), At("2024-06-01T00:00:00Z")}).value_or(-1),
              3);
  });
  for (const Code& c : codes) {
    EXPECT_EQ(Value(fmt::format("SELECT count(*) FROM join_codes WHERE hash = "
                                "decode(repeat('{:02x}', 32), 'hex')",
                                c.n)),
              c.purged ? "0" : "1")
        << "code " << c.n;
  }
}

TEST_F(CoreQueriesTest, OldEventsGoStrictlyBeforeTheCutoff) {
  std::string org = NewOrg();
  std::string dev = NewDevice(org);
  Sql(
      fmt::format("INSERT INTO events (org_id, device_id, t, code, detail) VALUES "
                  "('{0}', '{1}', '2024-01-01Z', 'a', ''), ('{0}', '{1}', '2024-02-01Z', 'b', '')",
                  org, dev));
  InOrg(org, [&](Tx& tx) {
    // Event a is older than the cutoff and goes, while event b lies exactly on it and stays.
    EXPECT_EQ(DeleteOldEvents(ctx, tx, {ParsedOrg(org), At("2024-02-01T00:00:00Z")}).value_or(-1),
              1);
  });
  EXPECT_EQ(Value("SELECT string_agg(code, ',') FROM events"), "b");
}

TEST_F(CoreQueriesTest, DeviceFlagsAndNextHostKey) {
  std::string org = NewOrg();
  Sql(fmt::format("INSERT INTO sites (org_id, id, slug) VALUES ('{}', 'sit_1', 'hq')", org));
  std::string dev = NewDevice(org);
  InOrg(org, [&](Tx& tx) {
    ASSERT_TRUE(SetDeviceFlags(ctx, tx, {ParsedOrg(org), dev, true, true, "sit_1", "canary"}));
    ASSERT_TRUE(SetDeviceHostPubNext(ctx, tx, {ParsedOrg(org), dev, Bytes{9, 9}}));
  });
  // concat_ws prints booleans as "t" and "f", not "true" and "false". The two key bytes of 9
  // become "0909" in hex.
  EXPECT_EQ(Value(fmt::format("SELECT concat_ws(' ', tls_serving, allow_rekey, site_id, ring, "
                              "encode(host_pub_next, 'hex')) FROM devices WHERE id = '{}'",
                              dev)),
            "t t sit_1 canary 0909");
  InOrg(org, [&](Tx& tx) {
    // The setter writes all four values each time, so nullopt clears the site and the ring and
    // does not mean "leave as is".
    ASSERT_TRUE(
        SetDeviceFlags(ctx, tx, {ParsedOrg(org), dev, false, false, std::nullopt, std::nullopt}));
    ASSERT_TRUE(SetDeviceHostPubNext(ctx, tx, {ParsedOrg(org), dev, std::nullopt}));
    EXPECT_EQ(DeleteDevice(ctx, tx, {ParsedOrg(org), korvel::NamedDevice("dev_none")}).value_or(-1),
              0);
  });
  // concat_ws skips NULL arguments, so "f f" shows that the site, the ring and the next key are
  // all NULL. An empty but non-NULL value would leave an extra space.
  EXPECT_EQ(Value(fmt::format("SELECT concat_ws(' ', tls_serving, allow_rekey, site_id, ring, "
                              "host_pub_next) FROM devices WHERE id = '{}'",
                              dev)),
            "f f");
}

}  // namespace
}  // namespace korvel::store::db::nettest
