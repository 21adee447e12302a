// The names query file against the migrated schema, as the control role:
// the zone upsert, names that keep their target, the newest certificate per
// zone with and without expired rows, the daily-cap count and the
// running-out certificates of present devices.
#include "store/db/names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/test_ids.h"
#include "store/db/models_net.h"
#include "store/db/net_testing.h"

namespace korvel::store::db::nettest {
namespace {

// Runs the typed query functions against a real database, with fresh orgs for each test. Rows that
// need a chosen expiry or creation time are seeded with raw SQL through Bundle, and the functions
// under test then run inside InOrg, which hands them a transaction. Statements expected to fail go
// through TryInOrg, whose Status is checked for its SQLSTATE. Query results are reduced to short
// strings of fingerprint digits, so one comparison checks both which rows came back and their
// order.
class NamesQueriesTest : public NetQueryTest {
 protected:
  // A TLS certificate row: fp digit, device, zone, not_after and created_at
  // as SQL expressions, renewal.
  void Bundle(const std::string& org, char fp, const std::string& dev, std::string_view zone,
              std::string_view not_after, std::string_view created_at = "now()",
              bool renewal = false) {
    // The two times are spliced in unquoted so that expressions such as now() + interval work; a
    // literal timestamp must therefore bring its own quotes. Label, key hash and order URL are the
    // same for each row, and only the fingerprint digit tells rows apart.
    Sql(fmt::format(
        "INSERT INTO tls_bundles (org_id, fp, cert_pem, not_after, created_at, zone, device_id, "
        "label, spki_sha256, order_url, renewal) VALUES ('{}', '{}', 'pem-{}', {}, {}, '{}', "
        "'{}', 'www', '{}', 'https://acme/o', {})",
        org, Fp(fp), fp, not_after, created_at, zone, dev, Fp('a'), renewal));
  }
  // A fingerprint made by Fp repeats one character, so its first character identifies the row:
  // "34" means bundle 3, then bundle 4.
  static std::string Fps(const std::vector<TlsBundle>& rows) {
    std::string s;
    for (const TlsBundle& b : rows) s += b.fp.substr(0, 1);
    return s;
  }
};

TEST_F(NamesQueriesTest, TheZoneUpsertKeepsTheStoredName) {
  std::string org = NewOrg(), other = NewOrg();
  const OrgID o = ParsedOrg(org);
  InOrg(org, [&](Tx& tx) {
    EXPECT_TRUE(NoRows(GetZone(ctx, tx, ParsedOrg(org))));
    ASSERT_TRUE(UpsertZone(ctx, tx, {o, "a.example", "pending"}));
    ASSERT_TRUE(SetZoneACME(ctx, tx, {o, "acct", "https://acme/acct/1"}));
    // The conflicting insert offers a new name as well as a new state; only the state may change,
    // and the ACME values set just before must survive.
    ASSERT_TRUE(UpsertZone(ctx, tx, {o, "b.example", "delegated"}));
    Result<Zone> z = GetZone(ctx, tx, ParsedOrg(org));
    ASSERT_TRUE(z) << Text(z);
    EXPECT_EQ(z->zone + " " + z->delegation_state, "a.example delegated");
    EXPECT_EQ(z->acme_account, "acct");
    EXPECT_EQ(z->acme_account_url, "https://acme/acct/1");
    // Absent values must clear the stored account rather than leave it alone.
    ASSERT_TRUE(SetZoneACME(ctx, tx, {o, std::nullopt, std::nullopt}));
    EXPECT_FALSE(GetZone(ctx, tx, ParsedOrg(org))->acme_account.has_value());
  });
  // Another org can't take the name: the conflict target is the org only.
  Status st = TryInOrg(other, [&](Tx& tx) {
    // This org has no zone row yet, so ON CONFLICT (org_id) doesn't apply and the insert runs into
    // the uniqueness of the zone name, SQLSTATE 23505 (unique_violation).
    return UpsertZone(ctx, tx, {ParsedOrg(other), "a.example", "pending"});
  });
  EXPECT_EQ(SqlState(st), "23505") << Text(st);
}

TEST_F(NamesQueriesTest, ANameKeepsItsTarget) {
  std::string org = NewOrg();
  const OrgID o = ParsedOrg(org);
  // The steps build on each other, so their order matters: the first creates the row that the
  // later ones meet. want is the affected-row count.
  struct Step {
    std::string target, state;
    int64_t gen;
    int64_t want;
  } steps[] = {
      {"device:a", "internal", 1, 1},  // inserted
      {"device:a", "internal", 1, 1},  // same target, unchanged values: still written
      {"device:b", "public", 9, 0},    // another target: untouched
      {"device:a", "public", 2, 1},
  };
  for (const Step& s : steps) {
    InOrg(org, [&](Tx& tx) {
      // value_or(-1) keeps a failed call distinct from a count of 0.
      EXPECT_EQ(
          SetNameSameTarget(ctx, tx, {o, "www", s.target, s.state, s.gen, "pending"}).value_or(-1),
          s.want)
          << s.target << " " << s.state;
    });
  }
  InOrg(org, [&](Tx& tx) {
    ASSERT_TRUE(SetNamePublished(ctx, tx, {o, "www", "published", "fd00::1"}));
    Result<Name> n = GetName(ctx, tx, {o, "www"});
    ASSERT_TRUE(n) << Text(n);
    // Generation 2 comes from the last step; a 9 here would mean that the refused device:b step
    // had written its values.
    EXPECT_EQ(n->target + " " + Text(n->state) + " " + std::to_string(n->published_gen) + " " +
                  Text(n->publish_state),
              "device:a public 2 published");
    EXPECT_EQ(n->published_value, "fd00::1");
    EXPECT_FALSE(n->flagged);
    EXPECT_EQ(DeleteName(ctx, tx, {o, "www"}).value_or(-1), 1);
    EXPECT_EQ(DeleteName(ctx, tx, {o, "www"}).value_or(-1), 0);
    EXPECT_TRUE(NoRows(GetName(ctx, tx, {o, "www"})));
  });
  Status st = TryInOrg(org, [&](Tx& tx) {
    // The label is new, so this takes the insert path; the state "secret" is expected to break a
    // check constraint, SQLSTATE 23514 (check_violation).
    return StatusOf(SetNameSameTarget(ctx, tx, {o, "x", "device:a", "secret", 1, "pending"}));
  });
  EXPECT_EQ(SqlState(st), "23514") << Text(st);
}

TEST_F(NamesQueriesTest, NewestCertificatePerZoneWithAndWithoutExpiredRows) {
  std::string org = NewOrg();
  std::string dev = NewDevice(org), gone = NewDevice(org);
  Bundle(org, '1', dev, "a.example", "now() + interval '10 days'", "now() - interval '2 days'");
  // Truncating to the day gives bundles 2, 3 and 8 exactly the same not_after. A plain now() could
  // differ between the separate inserts, and there would be no tie to break.
  Bundle(org, '2', dev, "a.example", "date_trunc('day', now()) + interval '30 days'",
         "now() - interval '2 days'");
  Bundle(org, '3', dev, "a.example", "date_trunc('day', now()) + interval '30 days'",
         "now() - interval '1 day'");
  // Inserted last but created first, so a query that settled the tie by insertion order would not
  // pick bundle 3.
  Bundle(org, '8', dev, "a.example", "date_trunc('day', now()) + interval '30 days'",
         "now() - interval '3 days'");
  Bundle(org, '4', dev, "b.example", "now() + interval '5 days'");
  Bundle(org, '5', dev, "c.example", "now() - interval '1 day'");
  Bundle(org, '6', gone, "a.example", "now() - interval '3 days'");
  Bundle(org, '7', gone, "a.example", "now() - interval '1 day'");
  InOrg(org, [&](Tx& tx) {
    Result<std::vector<TlsBundle>> latest = LatestDeviceTLSBundles(ctx, tx, {ParsedOrg(org), dev});
    ASSERT_TRUE(latest) << Text(latest);
    // Zone a.example gives 3, b.example gives 4, and c.example gives nothing because its one
    // certificate has expired.
    EXPECT_EQ(Fps(*latest), "34");  // ties on not_after go to the later created_at
    Result<std::vector<TlsBundle>> live = ListLiveDeviceTLSBundles(ctx, tx, {ParsedOrg(org), dev});
    ASSERT_TRUE(live) << Text(live);
    // Bundle 4 expires in 5 days and bundle 1 in 10. The other three share one not_after and have
    // no tie-breaker, so only the first two digits are compared and the size covers the rest.
    EXPECT_EQ(Fps(*live).substr(0, 2), "41");  // soonest expiry first
    EXPECT_EQ(live->size(), 5u);
    Result<std::vector<TlsBundle>> expired_only =
        LatestDeviceTLSBundles(ctx, tx, {ParsedOrg(org), gone});
    ASSERT_TRUE(expired_only) << Text(expired_only);
    EXPECT_TRUE(expired_only->empty());
    EXPECT_TRUE(ListLiveDeviceTLSBundles(ctx, tx, {ParsedOrg(org), gone})->empty());
    Result<std::vector<TlsBundle>> all = LatestTLSBundles(ctx, tx, ParsedOrg(org));
    ASSERT_TRUE(all) << Text(all);
    // Per device and zone, expired rows included, device then zone order.
    std::string want = dev < gone ? "3457" : "7345";
    // For dev the picks are 3, 4 and the expired 5; for gone it is 7, which expired later than 6.
    // The order of the two groups depends on the generated device ids.
    EXPECT_EQ(Fps(*all), want);
    Result<std::vector<std::string>> pems = TLSBundleCerts(ctx, tx, ParsedOrg(org));
    ASSERT_TRUE(pems) << Text(pems);
    EXPECT_EQ(pems->size(), 8u);
  });
}

TEST_F(NamesQueriesTest, InsertingAKnownFingerprintKeepsTheFirstRow) {
  std::string org = NewOrg();
  const OrgID o = ParsedOrg(org);
  std::string dev = NewDevice(org);
  InsertTLSBundleParams p{o,
                          dev,
                          "a.example",
                          "www",
                          Fp('1'),
                          "first",
                          At("2030-01-01T00:00:00Z"),
                          Fp('a'),
                          "https://acme/o/1",
                          false};
  InOrg(org, [&](Tx& tx) {
    ASSERT_TRUE(InsertTLSBundle(ctx, tx, p));
    InsertTLSBundleParams again = p;
    // The fingerprint and org stay the same while the content differs, so the read below shows
    // which row was kept.
    again.cert_pem = "second", again.renewal = true;
    ASSERT_TRUE(InsertTLSBundle(ctx, tx, again));
  });
  EXPECT_EQ(Value(fmt::format("SELECT cert_pem || ' ' || renewal FROM tls_bundles WHERE "
                              "org_id = '{}' AND fp = '{}'",
                              org, Fp('1'))),
            "first false");
  InsertTLSBundleParams bad = p;
  bad.fp = Fp('2'), bad.spki_sha256 = "ABC";
  InsertTLSBundleParams orphan = p;
  // PostgreSQL checks the foreign key only for a row that is really inserted. A known fingerprint
  // would be skipped by DO NOTHING and raise no error, hence the fresh one.
  orphan.fp = Fp('3'), orphan.device_id = "dev_none";
  struct Case {
    std::string name;
    InsertTLSBundleParams p;
    std::string sqlstate;
  } cases[] = {{"spki form", bad, "23514"}, {"no such device", orphan, "23503"}};
  for (const Case& c : cases) {
    // Each case gets its own TryInOrg call because a failed statement aborts its PostgreSQL
    // transaction.
    Status st = TryInOrg(org, [&](Tx& tx) { return InsertTLSBundle(ctx, tx, c.p); });
    EXPECT_EQ(SqlState(st), c.sqlstate) << c.name << ": " << Text(st);
  }
  InOrg(org, [&](Tx& tx) {
    ASSERT_TRUE(DeleteTLSBundle(ctx, tx, {ParsedOrg(org), Fp('1')}));
    // The line above removed the device's only bundle, so this also shows that a delete matching
    // no rows succeeds.
    ASSERT_TRUE(DeleteDeviceTLSBundles(ctx, tx, {ParsedOrg(org), dev}));
  });
}

TEST_F(NamesQueriesTest, TheDailyCapCountsNewOrdersAfterTheInstant) {
  std::string org = NewOrg();
  const OrgID o = ParsedOrg(org);
  std::string dev = NewDevice(org);
  Bundle(org, '1', dev, "a", "now() + interval '9 days'", "'2024-06-01 00:00:00Z'");  // at: no
  Bundle(org, '2', dev, "a", "now() + interval '9 days'", "'2024-06-01 00:00:01Z'");
  Bundle(org, '3', dev, "a", "now() + interval '9 days'", "'2024-06-02Z'", true);  // renewal
  Bundle(org, '4', dev, "b", "now() + interval '9 days'", "'2024-05-31Z'");
  InOrg(org, [&](Tx& tx) {
    // Only bundle 2 counts: 1 was created exactly at the bound, 3 is a renewal and 4 is older.
    EXPECT_EQ(CountNewTLSBundles(ctx, tx, {o, At("2024-06-01T00:00:00Z")}).value_or(-1), 1);
    EXPECT_EQ(CountNewTLSBundles(ctx, tx, {o, At("2030-01-01T00:00:00Z")}).value_or(-1), 0);
  });
}

TEST_F(NamesQueriesTest, RunningOutCertificatesOfPresentDevices) {
  std::string org = NewOrg();
  const OrgID o = ParsedOrg(org);
  std::string seen = NewDevice(org, "seen", "last_seen = now() - interval '1 hour'");
  // No last_seen is given here; a NULL makes the >= comparison unknown, which filters the device
  // out.
  std::string never = NewDevice(org, "never");
  std::string revoked =
      NewDevice(org, "revoked", "status = 'revoked', last_seen = now() - interval '1 hour'");
  std::string stale = NewDevice(org, "stale", "last_seen = now() - interval '3 days'");
  Bundle(org, '1', seen, "a", "now() - interval '1 day'");    // expired yesterday, newest in a
  Bundle(org, '2', seen, "b", "now() + interval '5 days'");   // older one of b
  Bundle(org, '3', seen, "b", "now() + interval '60 days'");  // renewed: b is fine
  // Two newest with one not_after.
  Bundle(org, '4', seen, "c", "date_trunc('day', now()) + interval '10 days'");
  Bundle(org, '5', seen, "c", "date_trunc('day', now()) + interval '10 days'");
  Bundle(org, '6', never, "a", "now() + interval '1 day'");
  Bundle(org, '7', revoked, "a", "now() + interval '1 day'");
  Bundle(org, '8', stale, "a", "now() + interval '1 day'");
  InOrg(org, [&](Tx& tx) {
    // The bounds derive from the transaction's own time, so they don't depend on the test
    // machine's clock agreeing with the database's.
    Time now = TxNow(tx);
    // With a 21-day bound, c at about 10 days is inside. Bundle 2 at 5 days is inside too, but
    // bundle 3 outlives it and is itself past the bound, so b yields nothing.
    Time bound = now + std::chrono::hours(24 * 21);
    Time last_seen = now - std::chrono::hours(24);
    Result<std::vector<TLSCertsExpiringRow>> rows =
        TLSCertsExpiring(ctx, tx, {o, bound, last_seen});
    ASSERT_TRUE(rows) << Text(rows);
    std::vector<std::string> got;
    for (const TLSCertsExpiringRow& r : *rows) got.push_back(r.name + "/" + r.zone + "/" + r.label);
    // The expired a sorts first, then both c rows, as neither expires later than the other. The
    // revoked device fails on status, and the stale one was seen 3 days ago against a 24-hour
    // limit.
    EXPECT_EQ(got, (std::vector<std::string>{"seen/a/www", "seen/c/www", "seen/c/www"}));
    Result<std::vector<TLSCertsExpiringRow>> no_bound =
        TLSCertsExpiring(ctx, tx, {o, bound, std::nullopt});
    ASSERT_TRUE(no_bound) << Text(no_bound);
    EXPECT_TRUE(no_bound->empty());
  });
}

TEST_F(NamesQueriesTest, SigningRequestsReplaceInPlace) {
  std::string org = NewOrg();
  const OrgID o = ParsedOrg(org);
  std::string a = NewDevice(org), b = NewDevice(org);
  InOrg(org, [&](Tx& tx) {
    // z2 is stored before z1 so that the zone ordering checked below can't come from insertion
    // order.
    ASSERT_TRUE(UpsertTLSCSR(ctx, tx, {o, a, "z2", Bytes{1}, Fp('1')}));
    ASSERT_TRUE(UpsertTLSCSR(ctx, tx, {o, a, "z1", Bytes{2}, Fp('2')}));
    ASSERT_TRUE(UpsertTLSCSR(ctx, tx, {o, b, "z1", Bytes{3}, Fp('3')}));
  });
  // Moving created_at to a fixed past date lets the replacement below show that it keeps this time
  // while updated_at moves on.
  Sql("UPDATE tls_csrs SET created_at = '2020-01-01Z'");
  InOrg(org, [&](Tx& tx) {
    ASSERT_TRUE(UpsertTLSCSR(ctx, tx, {o, a, "z2", Bytes{9}, Fp('9')}));
    Result<std::vector<TlsCsr>> mine = ListDeviceTLSCSRs(ctx, tx, {ParsedOrg(org), a});
    ASSERT_TRUE(mine) << Text(mine);
    ASSERT_EQ(mine->size(), 2u);
    EXPECT_EQ((*mine)[0].zone, "z1");
    const TlsCsr& z2 = (*mine)[1];
    EXPECT_EQ(z2.csr, Bytes{9});
    EXPECT_EQ(z2.spki_sha256, Fp('9'));
    EXPECT_EQ(z2.created_at, At("2020-01-01T00:00:00Z"));
    // The upsert doesn't set updated_at itself, so this expectation rests on the table keeping
    // that column current.
    EXPECT_EQ(z2.updated_at, TxNow(tx));
    Result<std::vector<TlsCsr>> all = ListTLSCSRs(ctx, tx, ParsedOrg(org));
    ASSERT_TRUE(all) << Text(all);
    ASSERT_EQ(all->size(), 3u);
    // The smaller id is computed because the test doesn't rely on the order in which device ids
    // are generated.
    EXPECT_EQ((*all)[0].device_id, std::min(a, b));
    ASSERT_TRUE(DeleteDeviceTLSCSRs(ctx, tx, {ParsedOrg(org), a}));
    // Device a had two requests and b one, so a single row left shows that the delete stayed
    // within its device.
    EXPECT_EQ(ListTLSCSRs(ctx, tx, ParsedOrg(org))->size(), 1u);
  });
}

}  // namespace
}  // namespace korvel::store::db::nettest
