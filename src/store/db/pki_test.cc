// The pki query file against the migrated schema, as the control role: one
// active and one staged CA, the live-certificate count, the newest staged or
// live certificate, superseding, the certificate watch, repeated signer
// refusals and the blocklist's reason rules.
#include "store/db/pki.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/test_ids.h"
#include "store/db/models_pki.h"
#include "store/db/net_testing.h"

namespace korvel::store::db::nettest {
namespace {

// Runs the pki statements against a real database and compares rows, states and SQLSTATE codes
// with expected values. Each test makes its own org, so rows left by one test do not show up in
// another's org-filtered queries. The fixture's helpers seed CAs through the typed insert and
// certificates through raw SQL, which lets a test choose states, expiries and creation times
// freely. The typed functions then run inside InOrg, while statements expected to fail go through
// TryInOrg, which hands back their status.
class PkiQueriesTest : public NetQueryTest {
 protected:
  InsertCAParams CA(const std::string& org, std::string id, char sha, std::string state) {
    return CA(org, std::move(id), Fp(sha), std::move(state));
  }
  // The values follow the struct's field order, which puts id before the org, although the helper
  // takes the org first.
  InsertCAParams CA(const std::string& org, std::string id, std::string sha, std::string state) {
    return {std::move(id),
            ParsedOrg(org),
            std::move(sha),
            {Prefix("fd00::/48")},
            {},
            At("2024-01-01T00:00:00Z"),
            At("2034-01-01T00:00:00Z"),
            "pem",
            std::move(state),
            "ref-1"};
  }
  // One certificate row: fp digit, device (empty for none), state, not_after
  // and created_at as SQL expressions.
  void Cert(const std::string& org, const std::string& ca, char fp, const std::string& dev,
            std::string_view state, std::string_view not_after,
            std::string_view created_at = "now()") {
    // not_after and created_at go in unquoted so that they can be expressions such as now() +
    // interval '10 days'; a fixed date therefore has to bring its own quotes, as in
    // "'2025-01-01Z'". Doubled braces come out of fmt as single ones, giving the array literal
    // {fd00::1/48}.
    Sql(fmt::format(
        "INSERT INTO issued_certs (fp, org_id, ca_id, device_id, subject_kind, host_pub, "
        "networks, groups, not_before, not_after, issuance_path, state, pem, created_at) VALUES "
        "('{}', '{}', '{}', {}, 'endpoint', '\\x01', '{{fd00::1/48}}', '{{}}', '2024-01-01Z', {}, "
        "'check-in', '{}', 'pem', {})",
        Fp(fp), org, ca, dev.empty() ? "NULL" : "'" + dev + "'", not_after, state, created_at));
  }
  std::string OrgWithCA() {
    std::string org = NewOrg();
    InOrg(org, [&](Tx& tx) {
      // A fingerprint already in use is refused, so this one is built from Serial(), padded to 64
      // hex digits: 10 becomes 63 zeros and an a. Tests rebuild the id as "ca_" plus the org, so
      // the two must stay in step.
      ASSERT_TRUE(
          InsertCA(ctx, tx, CA(org, "ca_" + org, fmt::format("{:064x}", Serial()), "active")));
    });
    return org;
  }
};

TEST_F(PkiQueriesTest, AnOrgHasOneActiveAndOneStagedCA) {
  std::string org = NewOrg();
  InOrg(org, [&](Tx& tx) {
    EXPECT_TRUE(NoRows(GetActiveCA(ctx, tx, ParsedOrg(org))));
    ASSERT_TRUE(InsertCA(ctx, tx, CA(org, "ca_1", '1', "active")));
    ASSERT_TRUE(InsertCA(ctx, tx, CA(org, "ca_2", '2', "staged")));
    Result<Ca> active = GetActiveCA(ctx, tx, ParsedOrg(org));
    ASSERT_TRUE(active) << Text(active);
    EXPECT_EQ(active->id, "ca_1");
    // InsertCA does not set curve or origin, so these values come from the database side.
    EXPECT_EQ(active->curve + " " + active->origin, "CURVE25519 korvel");
    EXPECT_EQ(active->networks, std::vector<IPPrefix>{Prefix("fd00::/48")});
  });
  // 23505 is a unique violation and 23514 a check violation. Each row breaks one rule only: ca_5
  // is 'retired', so it cannot clash over the active or staged place, and what is left to refuse
  // it is the fingerprint it shares with ca_1.
  struct Case {
    std::string name;
    InsertCAParams ca;
    std::string sqlstate;
  } cases[] = {
      {"second active", CA(org, "ca_3", '3', "active"), "23505"},
      {"second staged", CA(org, "ca_4", '4', "staged"), "23505"},
      {"fingerprint used anywhere", CA(org, "ca_5", '1', "retired"), "23505"},
      {"fingerprint form", CA(org, "ca_6", 'X', "retired"), "23514"},
      {"state", CA(org, "ca_7", '7', "old"), "23514"},
  };
  for (const Case& c : cases) {
    // Each insert gets its own transaction, because PostgreSQL aborts a transaction at its first
    // error and later cases would then report that instead of their own code.
    Status st = TryInOrg(org, [&](Tx& tx) { return InsertCA(ctx, tx, c.ca); });
    EXPECT_EQ(SqlState(st), c.sqlstate) << c.name << ": " << Text(st);
  }
  // A flip moves the active CA away before promoting the staged one.
  InOrg(org, [&](Tx& tx) {
    // In the reverse order ca_1 and ca_2 would both be active after the first update, which is
    // refused with 23505.
    ASSERT_TRUE(SetCAState(ctx, tx, {ParsedOrg(org), "ca_1", "retiring"}));
    ASSERT_TRUE(SetCAState(ctx, tx, {ParsedOrg(org), "ca_2", "active"}));
    EXPECT_EQ(GetActiveCA(ctx, tx, ParsedOrg(org))->id, "ca_2");
    EXPECT_EQ(Text(GetCAByID(ctx, tx, {ParsedOrg(org), "ca_1"})->state), "retiring");
    Result<std::vector<Ca>> all = ListCAs(ctx, tx, org);
    ASSERT_TRUE(all) << Text(all);
    // Just the two seeded CAs remain, so the five refused inserts left nothing behind.
    EXPECT_EQ(all->size(), 2u);
  });
}

TEST_F(PkiQueriesTest, CertificatesOfADevice) {
  std::string org = OrgWithCA();
  std::string ca = "ca_" + org;
  std::string dev = NewDevice(org), other = NewDevice(org);
  Cert(org, ca, '1', dev, "live", "now() + interval '10 days'");
  Cert(org, ca, '2', dev, "staged", "now() + interval '20 days'", "now() - interval '1 day'");
  Cert(org, ca, '3', dev, "staged", "now() + interval '20 days'");  // same expiry, recorded later
  // Separate inserts can see different values of now(), so two "20 days" expiries need not be
  // equal. Copying the expiry of 2 onto 3 makes an exact tie that only created_at can break.
  Sql(
      fmt::format("UPDATE issued_certs SET not_after = (SELECT not_after FROM issued_certs WHERE "
                  "fp = '{}') WHERE fp = '{}'",
                  Fp('2'), Fp('3')));
  // This has the latest expiry of all, so it would win the newest-certificate query if that did
  // not filter by state.
  Cert(org, ca, '4', dev, "revoked", "now() + interval '90 days'");
  Cert(org, ca, '5', dev, "live", "now() - interval '1 day'");  // live, but expired
  Cert(org, ca, '6', other, "live", "now() + interval '5 days'");
  InOrg(org, [&](Tx& tx) {
    Result<IssuedCert> latest = GetLatestCertForDevice(ctx, tx, {ParsedOrg(org), dev});
    ASSERT_TRUE(latest) << Text(latest);
    // 2 and 3 tie on expiry, and 3 wins because 2 was recorded a day earlier.
    EXPECT_EQ(latest->fp, Fp('3'));
    EXPECT_EQ(latest->networks, std::vector<IPPrefix>{Prefix("fd00::1/48")});  // host bits kept
    Result<std::vector<IssuedCert>> all =
        ListDeviceCerts(ctx, tx, {ParsedOrg(org), korvel::NamedDevice(dev)});
    ASSERT_TRUE(all) << Text(all);
    ASSERT_EQ(all->size(), 5u);
    // The device's full list ignores state, so the revoked certificate with 90 days left comes
    // first. Certificate 6 is absent because it belongs to the other device.
    EXPECT_EQ((*all)[0].fp, Fp('4'));
    // The fallback of -1 cannot be mistaken for a count, so a failed query fails the check.
    EXPECT_EQ(CountLiveCertsByCA(ctx, tx, {ParsedOrg(org), ca}).value_or(-1), 4);  // 1, 2, 3 and 6
    EXPECT_TRUE(NoRows(GetLatestCertForDevice(ctx, tx, {ParsedOrg(org), std::nullopt})));
    // Confirming 3 supersedes the device's other staged and live ones; a
    // fingerprint that is not the device's changes nothing of its own.
    ASSERT_TRUE(SetCertState(ctx, tx, {ParsedOrg(org), Fp('3'), "live"}));
    ASSERT_TRUE(SupersedeOtherCerts(ctx, tx, {ParsedOrg(org), dev, Fp('3')}));
    // 3 is not among this device's certificates, so its only one, 6, is superseded.
    ASSERT_TRUE(SupersedeOtherCerts(ctx, tx, {ParsedOrg(org), other, Fp('3')}));
  });
  // Reads each certificate as its first fingerprint digit and its state. 5 is superseded although
  // it had expired, since the update does not look at not_after, and 4 stays revoked because only
  // staged and live rows change.
  EXPECT_EQ(Value(fmt::format("SELECT string_agg(left(fp, 1) || ':' || state, ' ' ORDER BY fp) "
                              "FROM issued_certs WHERE org_id = '{}'",
                              org)),
            "1:superseded 2:superseded 3:live 4:revoked 5:superseded 6:superseded");
}

TEST_F(PkiQueriesTest, TheCertificateWatchListsActiveOverlayDevices) {
  std::string org = OrgWithCA();
  std::string ca = "ca_" + org;
  std::string with = NewDevice(org, "with", "last_seen = '2024-05-01Z'");
  std::string without = NewDevice(org, "without");
  // These two devices must be missing from the result, one for its kind and the other for its
  // status.
  NewDevice(org, "edge", "kind = 'edgehost'");
  NewDevice(org, "off", "status = 'revoked'");
  // For the first device b wins over a by its later expiry, while c expires later still but is
  // revoked. The second device has only a superseded certificate, so it counts as having none.
  Cert(org, ca, 'a', with, "live", "'2025-01-01Z'");
  Cert(org, ca, 'b', with, "staged", "'2025-06-01Z'");
  Cert(org, ca, 'c', with, "revoked", "'2026-01-01Z'");
  Cert(org, ca, 'd', without, "superseded", "'2026-01-01Z'");
  InOrg(org, [&](Tx& tx) {
    Result<std::vector<CertWatchRowsRow>> rows = CertWatchRows(ctx, tx, org);
    ASSERT_TRUE(rows) << Text(rows);
    ASSERT_EQ(rows->size(), 2u);
    Time epoch = At("1970-01-01T00:00:00Z");
    CertWatchRowsRow want_with{with,
                               "endpoint",
                               At("2024-05-01T00:00:00Z"),
                               true,
                               At("2024-01-01T00:00:00Z"),
                               At("2025-06-01T00:00:00Z")};
    CertWatchRowsRow want_without{without, "endpoint", std::nullopt, false, epoch, epoch};
    std::vector<CertWatchRowsRow> want = {want_with, want_without};
    // The query sorts by device id, and the test does not assume which of the two generated ids
    // comes first.
    if (without < with) std::swap(want[0], want[1]);
    EXPECT_EQ(*rows, want);
  });
}

TEST_F(PkiQueriesTest, RepeatedSignerRefusalsInTheWindow) {
  std::string org = NewOrg(), other = NewOrg();
  auto audit = [&](const std::string& o, std::string_view op, std::string_view subject,
                   std::string_view ts) {
    Sql(
        fmt::format("INSERT INTO signer_audit (org_id, ts, op, key_ref, purpose, subject, "
                    "request_id, detail) VALUES ('{}', '{}', '{}', 'ref', 'p', '{}', 'r', '{{}}')",
                    o, ts, op, subject));
  };
  audit(org, "IssueCert.refused", "dev_a", "2024-05-01Z");
  audit(org, "IssueCert.refused", "dev_a", "2024-05-02Z");
  audit(org, "IssueCert.refused", "dev_a", "2024-05-03Z");
  audit(org, "IssueCert.refused", "dev_b", "2024-05-02Z");  // only once
  audit(org, "IssueCert.refused", "dev_c", "2024-04-01Z");  // before the window
  audit(org, "IssueCert.refused", "dev_c", "2024-05-01Z");
  audit(org, "IssueTechCert.refused", "usr_1", "2024-05-01Z");
  audit(org, "IssueTechCert.refused", "usr_1", "2024-05-01Z");
  audit(org, "IssueCert", "dev_d", "2024-05-01Z");  // not a refusal
  audit(org, "IssueCert", "dev_d", "2024-05-02Z");
  audit(other, "IssueCert.refused", "dev_e", "2024-05-01Z");  // another org
  audit(other, "IssueCert.refused", "dev_e", "2024-05-02Z");
  InOrg(org, [&](Tx& tx) {
    Result<std::vector<CountSignerRefusalsRow>> r =
        CountSignerRefusals(ctx, tx, {org, At("2024-05-01T00:00:00Z")});
    ASSERT_TRUE(r) << Text(r);
    // dev_a reaches 3 because the refusal exactly at the window's start counts. dev_c has just one
    // left inside the window, below the minimum of 2, and usr_1's two rows with the same time
    // count separately.
    EXPECT_EQ(*r, (std::vector<CountSignerRefusalsRow>{{"IssueCert.refused", "dev_a", 3},
                                                       {"IssueTechCert.refused", "usr_1", 2}}));
  });
}

TEST_F(PkiQueriesTest, BlocklistReasonsGiveWayOnlyWhereTheRulesSay) {
  std::string org = NewOrg();
  struct Case {
    std::string first;  // the reason listed first
    bool over;          // second listing through InsertBlocklistOverTagsRemoved
    std::string second, want;
  } cases[] = {
      {"tags-removed", false, "revoked", "tags-removed"},
      {"tags-removed", true, "revoked", "revoked"},
      {"suspended", true, "revoked", "suspended"},
      {"revoked", true, "tags-removed", "revoked"},
  };
  // Each case takes the next fingerprint, '1' to '4', so its first listing meets no earlier entry.
  char fp = '1';
  for (const Case& c : cases) {
    std::string f = Fp(fp++);
    InOrg(org, [&](Tx& tx) {
      ASSERT_TRUE(
          InsertBlocklist(ctx, tx, {ParsedOrg(org), f, c.first, At("2030-01-01T00:00:00Z")}));
      // The later expiry shows whether the second listing overwrites the stored one; the check
      // after the transaction expects 2030 in every case, even where the reason changed.
      InsertBlocklistParams again{ParsedOrg(org), f, c.second, At("2031-01-01T00:00:00Z")};
      if (c.over) {
        ASSERT_TRUE(InsertBlocklistOverTagsRemoved(
            ctx, tx, {again.org_id, again.fp, again.reason, again.cert_not_after}));
      } else {
        ASSERT_TRUE(InsertBlocklist(ctx, tx, again));
      }
      EXPECT_EQ(BlocklistReason(ctx, tx, {ParsedOrg(org), f}).value_or(""), c.want)
          << c.first << (c.over ? " over " : " then ") << c.second;
    });
    EXPECT_EQ(Value(fmt::format("SELECT cert_not_after = '2030-01-01Z' FROM blocklist WHERE "
                                "org_id = '{}' AND fp = '{}'",
                                org, f)),
              "true");
  }
}

TEST_F(PkiQueriesTest, AnExpiredEntryIsStillListedButNotRendered) {
  std::string org = NewOrg();
  InOrg(org, [&](Tx& tx) {
    // 2 goes in before 1, so the expected order of 1 then 2 has to come from the query's sorting.
    ASSERT_TRUE(
        InsertBlocklist(ctx, tx, {ParsedOrg(org), Fp('2'), "revoked", At("2030-01-01T00:00:00Z")}));
    ASSERT_TRUE(
        InsertBlocklist(ctx, tx, {ParsedOrg(org), Fp('1'), "revoked", At("2031-01-01T00:00:00Z")}));
    ASSERT_TRUE(
        InsertBlocklist(ctx, tx, {ParsedOrg(org), Fp('3'), "revoked", At("2020-01-01T00:00:00Z")}));
    // The query wants an expiry strictly after now(), which stays fixed during a transaction, so
    // the insert and the listing have to share this one.
    ASSERT_TRUE(
        InsertBlocklist(ctx, tx, {ParsedOrg(org), Fp('4'), "revoked", TxNow(tx)}));  // at now: out
    // Each fallback is the opposite of the expected answer, so a failed query cannot pass as a
    // correct one.
    EXPECT_EQ(IsBlocklisted(ctx, tx, {ParsedOrg(org), Fp('3')}).value_or(false), true);
    EXPECT_EQ(IsBlocklisted(ctx, tx, {ParsedOrg(org), Fp('9')}).value_or(true), false);
    EXPECT_TRUE(NoRows(BlocklistReason(ctx, tx, {ParsedOrg(org), Fp('9')})));
    Result<std::vector<std::string>> listed = ListBlocklist(ctx, tx, org);
    ASSERT_TRUE(listed) << Text(listed);
    EXPECT_EQ(*listed, (std::vector<std::string>{Fp('1'), Fp('2')}));
  });
  // The malformed fingerprint is tried in a transaction of its own, since the refusal aborts the
  // one it happens in.
  Status st = TryInOrg(org, [&](Tx& tx) {
    return InsertBlocklist(ctx, tx, {ParsedOrg(org), "XYZ", "revoked", At("2030-01-01T00:00:00Z")});
  });
  EXPECT_EQ(SqlState(st), "23514") << Text(st);
}

}  // namespace
}  // namespace korvel::store::db::nettest
