// The signer's org query file against the migrated schema, as the signer
// role: reads within its column grants, the blocklist tests the issuance
// decision takes, idempotent certificate inserts, key rows scoped to their
// org or the instance, and the conditional key updates.
#include "store/db/signer.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/test_ids.h"
#include "store/db/models_orgs.h"
#include "store/db/models_pki.h"
#include "store/db/net_testing.h"

namespace korvel::store::db::nettest {
namespace {

// Runs the signer's query functions against a real database and checks both their results and what
// the signer role may see or change. Each test seeds rows with raw SQL or the insert functions,
// then reads them inside a transaction scoped to one org. Where the failure itself is under test,
// the callback returns its Status through signer_->InOrg and the SQLSTATE is compared. Many checks
// use value_or with a value that differs from the expected one, so a failed query cannot pass for
// a right answer. The two helpers supply the CA and certificate values that several tests share.
class SignerQueriesTest : public NetQueryTest {
 protected:
  // A CA of the org; its id.
  std::string NewCA(const std::string& org) {
    std::string id = fmt::format("ca_{}", Serial());
    // Doubled braces come out of fmt as single ones, so '{{}}' is an empty PostgreSQL array. The
    // {:064x} pads a second serial to 64 hex digits: 10 becomes 63 zeros and an 'a'.
    Sql(fmt::format(
        "INSERT INTO cas (id, org_id, ca_sha, networks, unsafe_networks, not_before, not_after, "
        "pem, state, signer_key_ref) VALUES ('{}', '{}', '{:064x}', '{{}}', '{{}}', "
        "'2024-01-01Z', '2034-01-01Z', 'pem', 'active', 'ref')",
        id, org, Serial()));
    return id;
  }
  SignerInsertCertParams CertParams(const std::string& org, const std::string& ca, std::string fp,
                                    std::optional<std::string> dev) {
    // These values fill the struct by position, so a field added or moved in
    // SignerInsertCertParams must be matched here. Tests that need another state, pem or expiry
    // change the returned copy.
    return {std::move(fp),
            ParsedOrg(org),
            ca,
            std::move(dev),
            "endpoint",
            Bytes{4, 4},
            {Prefix("fd00::9/48")},
            {"ops"},
            At("2024-01-01T00:00:00Z"),
            At("2030-01-01T00:00:00Z"),
            "check-in",
            "staged",
            "pem-1"};
  }
};

// Covers the site and status filters, the name order and the mix of own and shared catalog
// entries.
TEST_F(SignerQueriesTest, EgressReadsNameOnlyTheGrantedColumns) {
  std::string org = NewOrg(), other = NewOrg();
  // For sit_1 just two rows qualify: 'declared' fails on status and 'elsewhere' on its site.
  // 'b-active' is inserted before 'a-arming', so insertion order cannot pass for the sort by name.
  Sql(fmt::format(
      "INSERT INTO sites (org_id, id, slug) VALUES ('{0}', 'sit_1', 'a'), ('{0}', 'sit_2', 'b'),"
      "('{0}', 'sit_9', 'c');"
      "INSERT INTO egress_rows (org_id, name, cidrs, status, anchor_sites) VALUES "
      "('{0}', 'b-active', '{{192.0.2.0/24}}', 'active', '{{sit_1,sit_2}}'),"
      "('{0}', 'a-arming', NULL, 'arming', '{{sit_1}}'),"
      "('{0}', 'declared', '{{198.51.100.0/24}}', 'declared', '{{sit_1}}'),"
      "('{0}', 'elsewhere', '{{198.51.100.0/24}}', 'active', '{{sit_9}}');"
      "INSERT INTO egress_catalog (org_id, name, cidrs) VALUES "
      "(NULL, 'cloud', '{{203.0.113.0/24}}'), ('{0}', 'apps', '{{192.0.2.0/25}}'),"
      "('{1}', 'theirs', '{{192.0.2.128/25}}')",
      org, other));
  SignerInOrg(org, [&](Tx& tx) {
    Result<std::vector<SignerListSiteEgressRow>> rows =
        SignerListSiteEgress(ctx, tx, {ParsedOrg(org), "sit_1"});
    ASSERT_TRUE(rows) << Text(rows);
    // ASSERT stops here on a wrong size, which keeps the indexing below within range.
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].name, "a-arming");
    EXPECT_TRUE((*rows)[0].cidrs.empty());  // NULL reads as an empty list
    EXPECT_EQ((*rows)[1].anchor_sites, (std::vector<std::string>{"sit_1", "sit_2"}));
    Result<std::vector<SignerListEgressCatalogRow>> cat = SignerListEgressCatalog(ctx, tx, org);
    ASSERT_TRUE(cat) << Text(cat);
    ASSERT_EQ(cat->size(), 2u);
    // Joining name and owner checks both at once, with "shipped" standing for a NULL org. The
    // other org's 'theirs' must not appear.
    EXPECT_EQ((*cat)[0].name + " " + (*cat)[0].org_id.value_or("shipped"), "apps " + org);
    EXPECT_EQ((*cat)[1].name + " " + (*cat)[1].org_id.value_or("shipped"), "cloud shipped");
  });
  // Without an org scope even the shipped rows are hidden.
  Unscoped(*signer_, [&](Tx& tx) {
    // The query's org_id IS NULL branch would match the 'cloud' row, so an empty list here comes
    // from row visibility and not from the WHERE clause.
    Result<std::vector<SignerListEgressCatalogRow>> cat =
        SignerListEgressCatalog(ctx, tx, std::nullopt);
    ASSERT_TRUE(cat) << Text(cat);
    EXPECT_TRUE(cat->empty());
  });
}

// Checks the device and host key queries side by side, since they share the same join and the same
// two excluded reasons.
TEST_F(SignerQueriesTest, PriorBlocksIgnoreSuspensionsAndDroppedTags) {
  std::string org = NewOrg();
  std::string ca = NewCA(org);
  std::string revoked = NewDevice(org), suspended = NewDevice(org), clean = NewDevice(org);
  // One row per certificate. The suspended device has two certificates on the same key, one for
  // each excluded reason, so neither reason may count alone or together with the other.
  struct Seed {
    char fp;
    std::string dev;
    uint8_t key;
    std::string reason;  // "" for not listed
  } seeds[] = {{'1', revoked, 1, "revoked"},
               {'2', suspended, 2, "suspended"},
               {'3', suspended, 2, "tags-removed"},
               {'4', clean, 3, ""}};
  for (const Seed& s : seeds) {
    // All certificates are 'superseded', which shows that a block counts whatever the ledger
    // state. The key prints as a bytea literal, so 1 becomes \x01.
    Sql(
        fmt::format("INSERT INTO issued_certs (fp, org_id, ca_id, device_id, subject_kind, "
                    "host_pub, networks, groups, not_before, not_after, issuance_path, state, pem) "
                    "VALUES ('{}', '{}', '{}', '{}', 'endpoint', '\\x{:02x}', '{{}}', '{{}}', "
                    "'2024-01-01Z', '2025-01-01Z', 'check-in', 'superseded', 'pem')",
                    Fp(s.fp), org, ca, s.dev, s.key));
    if (!s.reason.empty()) {
      Sql(
          fmt::format("INSERT INTO blocklist (org_id, fp, reason, cert_not_after) VALUES "
                      "('{}', '{}', '{}', '2025-01-01Z')",
                      org, Fp(s.fp), s.reason));
    }
  }
  // A listed fingerprint the ledger does not hold counts for nothing.
  Sql(
      fmt::format("INSERT INTO blocklist (org_id, fp, reason, cert_not_after) VALUES "
                  "('{}', '{}', 'revoked', '2025-01-01Z')",
                  org, Fp('9')));
  // Device and key name the same certificates in each case, so both queries must give the same
  // answer.
  struct Case {
    std::string dev;
    uint8_t key;
    bool want;
  } cases[] = {{revoked, 1, true}, {suspended, 2, false}, {clean, 3, false}};
  SignerInOrg(org, [&](Tx& tx) {
    for (const Case& c : cases) {
      // The fallback is the opposite of the wanted answer, so a query error fails the check in
      // either direction.
      EXPECT_EQ(SignerDevicePriorBlocked(ctx, tx, {ParsedOrg(org), c.dev}).value_or(!c.want),
                c.want)
          << c.dev;
      EXPECT_EQ(SignerHostKeyBlocklisted(ctx, tx, {ParsedOrg(org), Bytes{c.key}}).value_or(!c.want),
                c.want)
          << int(c.key);
    }
    // With no device id the comparison is NULL for each row, and EXISTS turns that into false
    // rather than NULL.
    EXPECT_EQ(SignerDevicePriorBlocked(ctx, tx, {ParsedOrg(org), std::nullopt}).value_or(true),
              false);
    // Fingerprint 2 is listed for a suspension: the plain lookup reports it although the
    // prior-block queries above ignore it.
    EXPECT_EQ(SignerIsBlocklisted(ctx, tx, {ParsedOrg(org), Fp('2')}).value_or(false), true);
    EXPECT_EQ(SignerIsBlocklisted(ctx, tx, {ParsedOrg(org), Fp('4')}).value_or(true), false);
  });
}

// Covers the silent skip of a repeated fingerprint, the choice of the latest certificate and the
// limits of the signer's rights.
TEST_F(SignerQueriesTest, CertificatesAreRecordedOnceAndTheLatestIsStagedOrLive) {
  std::string org = NewOrg();
  std::string ca = NewCA(org);
  std::string dev = NewDevice(org);
  // Fingerprints are unique across every org.
  std::string fp1 = fmt::format("{:064x}", Serial()), fp2 = fmt::format("{:064x}", Serial()),
              fp3 = fmt::format("{:064x}", Serial());
  SignerInOrg(org, [&](Tx& tx) {
    // Before any insert the lookup reports a missing row, not an empty certificate.
    EXPECT_TRUE(NoRows(SignerLatestCertForDevice(ctx, tx, {ParsedOrg(org), dev})));
    ASSERT_TRUE(SignerInsertCert(ctx, tx, CertParams(org, ca, fp1, dev)));
    // Same fingerprint with another pem and state, so that an overwrite would show in the checks
    // below.
    SignerInsertCertParams again = CertParams(org, ca, fp1, dev);
    again.pem = "pem-2", again.state = "live";
    ASSERT_TRUE(SignerInsertCert(ctx, tx, again));  // silently nothing
    // Expires in 2031, a year after fp1, and would win on date alone. Its 'revoked' state must
    // keep it out.
    SignerInsertCertParams later = CertParams(org, ca, fp2, dev);
    later.not_after = At("2031-01-01T00:00:00Z");
    later.state = "revoked";
    ASSERT_TRUE(SignerInsertCert(ctx, tx, later));
    // A certificate without a device must be accepted, and must not turn up as this device's
    // latest.
    ASSERT_TRUE(SignerInsertCert(ctx, tx, CertParams(org, ca, fp3, std::nullopt)));
    Result<IssuedCert> latest = SignerLatestCertForDevice(ctx, tx, {ParsedOrg(org), dev});
    ASSERT_TRUE(latest) << Text(latest);
    EXPECT_EQ(latest->fp, fp1);
    // The first insert's values are still there, so the repeat changed neither field.
    EXPECT_EQ(latest->pem + " " + Text(latest->state), "pem-1 staged");
    // The insert does not name the tech columns, so they stay NULL.
    EXPECT_FALSE(latest->tech_user || latest->tech_kid);
    EXPECT_EQ(latest->networks, std::vector<IPPrefix>{Prefix("fd00::9/48")});
  });
  // The signer may insert certificates but never change them.
  Status st = signer_->InOrg(ctx, org, [&](Tx& tx) {
    return StatusOf(tx.Exec(ctx, "UPDATE issued_certs SET state = 'live'"));
  });
  // 42501 is PostgreSQL's code for insufficient privilege: the UPDATE is refused outright and does
  // not merely match no rows.
  EXPECT_EQ(SqlState(st), "42501") << Text(st);
}

// Follows key rows through insert, scoped reads, ordering, both conditional updates and the
// table's constraints.
TEST_F(SignerQueriesTest, KeyRowsBelongToTheirOrgOrTheInstance) {
  std::string org = NewOrg(), other = NewOrg();
  // An envelope key carries a sealed blob and no transit path; the transit key below is the
  // reverse. The constraint cases at the end break each of these pairings.
  SignerInsertKeyParams ca{"ref-ca", org,         "ca",         "envelope",
                           Bytes{1}, Bytes{0xee}, std::nullopt, "esc-1"};
  SignerInsertKeyParams transit{"ref-tr", org,          "anchor",         "transit",
                                Bytes{2}, std::nullopt, "transit/keys/a", "esc-2"};
  SignerInsertKeyParams theirs{"ref-other", other,    "ca",         "envelope",
                               Bytes{3},    Bytes{1}, std::nullopt, "esc-3"};
  SignerInOrg(org, [&](Tx& tx) {
    ASSERT_TRUE(SignerInsertKey(ctx, tx, ca));
    ASSERT_TRUE(SignerInsertKey(ctx, tx, transit));
  });
  // The other org's key is inserted in that org's own scope, ready for the visibility check below.
  SignerInOrg(other, [&](Tx& tx) { ASSERT_TRUE(SignerInsertKey(ctx, tx, theirs)); });
  // Moves the transit key back to 2024. It was inserted second, so it can come first in the list
  // only through the sort on created_at.
  Sql("UPDATE signer_keys SET created_at = '2024-01-01Z' WHERE ref = 'ref-tr'");
  SignerInOrg(org, [&](Tx& tx) {
    Result<SignerKey> k = SignerGetKey(ctx, tx, "ref-ca");
    ASSERT_TRUE(k) << Text(k);
    EXPECT_EQ(k->sealed, Bytes{0xee});
    EXPECT_EQ(k->class_ + " " + k->backend + " " + k->escrow_ref, "ca envelope esc-1");
    EXPECT_TRUE(NoRows(SignerGetKey(ctx, tx, "ref-other")));  // another org's key
    EXPECT_TRUE(NoRows(SignerGetKey(ctx, tx, "ref-none")));
    Result<std::vector<SignerListKeysRow>> keys = SignerListKeys(ctx, tx, ParsedOrg(org));
    ASSERT_TRUE(keys) << Text(keys);
    ASSERT_EQ(keys->size(), 2u);
    EXPECT_EQ((*keys)[0].ref, "ref-tr");  // oldest first
    // The org holds two keys, but the transit one has class "anchor" and is filtered out.
    Result<std::vector<SignerOrgKeysByClassRow>> cas = SignerOrgKeysByClass(ctx, tx, {org, "ca"});
    ASSERT_TRUE(cas) << Text(cas);
    ASSERT_EQ(cas->size(), 1u);
    // Equality with NULL is never true in SQL, so an absent org lists nothing here and in the next
    // call.
    EXPECT_TRUE(SignerListKeys(ctx, tx, std::nullopt)->empty());
    EXPECT_TRUE(SignerOrgKeysByClass(ctx, tx, {std::nullopt, "ca"})->empty());
    // Updates accepted only when exactly the intended row changes.
    EXPECT_EQ(SignerSetEscrowRef(ctx, tx, {"ref-none", "esc-x"}).value_or(-1), 0);
    EXPECT_EQ(SignerSetEscrowRef(ctx, tx, {"ref-ca", "esc-4"}).value_or(-1), 1);
    // The public key matches, so it is the transit path alone that stops this update.
    EXPECT_EQ(
        SignerResealKey(ctx, tx, {"ref-tr", Bytes{2}, "envelope", Bytes{5}, "e"}).value_or(-1), 0);
    // The stored public key is 1, not 9, so a blob sealed for a different key is not written over
    // this one.
    EXPECT_EQ(
        SignerResealKey(ctx, tx, {"ref-ca", Bytes{9}, "envelope", Bytes{5}, "e"}).value_or(-1), 0);
    // Ref and public key match and there is no transit path, so one row changes. The backend is
    // replaced along with the blob and the escrow ref.
    EXPECT_EQ(
        SignerResealKey(ctx, tx, {"ref-ca", Bytes{1}, "devsigner", Bytes{6}, "esc-5"}).value_or(-1),
        1);
    // Read in the same transaction, which sees its own update.
    Result<SignerKey> resealed = SignerGetKey(ctx, tx, "ref-ca");
    ASSERT_TRUE(resealed) << Text(resealed);
    EXPECT_EQ(resealed->backend + " " + resealed->escrow_ref, "devsigner esc-5");
    EXPECT_EQ(resealed->sealed, Bytes{6});
  });
  // An unchanged copy: its ref is already stored, which is what makes it fail.
  SignerInsertKeyParams dup = ca;
  SignerInsertKeyParams no_path = transit;
  no_path.ref = "ref-bad", no_path.transit_path = std::nullopt;
  SignerInsertKeyParams no_blob = ca;
  no_blob.ref = "ref-bad2", no_blob.sealed = std::nullopt;
  // 23505 is PostgreSQL's unique violation and 23514 its check violation, so the last two cases
  // are refused by the table and not by the query function.
  struct Case {
    std::string name;
    SignerInsertKeyParams p;
    std::string sqlstate;
  } cases[] = {{"existing ref", dup, "23505"},
               {"transit without a path", no_path, "23514"},
               {"no sealed blob", no_blob, "23514"}};
  for (const Case& c : cases) {
    // Each case gets its own transaction, because PostgreSQL rejects further statements in a
    // transaction once one has failed.
    Status st = signer_->InOrg(ctx, org, [&](Tx& tx) { return SignerInsertKey(ctx, tx, c.p); });
    EXPECT_EQ(SqlState(st), c.sqlstate) << c.name << ": " << Text(st);
  }
}

// Walks through the remaining reads on one org, with seed rows that each filter and sort must tell
// apart.
TEST_F(SignerQueriesTest, OrgReadsOfTheSigner) {
  std::string org = NewOrg();
  std::string ca = NewCA(org);
  std::string dev = NewDevice(org);
  // Trust documents and NAT prefixes are inserted in reverse of the order expected back. The admin
  // role is bound twice through different sources, and just one of the two relays has a device.
  Sql(fmt::format(
      "INSERT INTO trust_docs (org_id, epoch, envelope, controller_id, state) VALUES "
      "('{0}', 1, '\\x02', 'ctl_a', 'current'), ('{0}', 0, '\\x01', 'ctl_a', 'superseded');"
      "INSERT INTO policy_issuance (org_id, key, value) VALUES ('{0}', 'max_days', '30');"
      "INSERT INTO approvals (id, org_id, kind, subject, requested_by, state) VALUES "
      "('apr_1', '{0}', 'device', '{{\"device\": \"{1}\"}}', 'user:u', 'used'),"
      "('apr_2', '{0}', 'device', '{{\"device\": \"dev_other\"}}', 'user:u', 'pending');"
      "INSERT INTO users (id, display_name, ident) VALUES ('usr_1', 'P', 'p1');"
      "INSERT INTO role_bindings (org_id, user_id, role, source) VALUES "
      "('{0}', 'usr_1', 'admin', 'direct'), ('{0}', 'usr_1', 'admin', 'oidc-rule:r1'),"
      "('{0}', 'usr_1', 'tech', 'oidc-rule:r1');"
      "INSERT INTO sites (org_id, id, slug) VALUES ('{0}', 'sit_1', 'hq');"
      "INSERT INTO site_relays (id, org_id, device_id, public_addr) VALUES "
      "('srl_{2:026d}', '{0}', '{1}', '198.51.100.1:4242');"
      "INSERT INTO site_relays (id, org_id, name, public_addr) VALUES "
      "('srl_{3:026d}', '{0}', 'manual', '198.51.100.2:4242');"
      "INSERT INTO nat_allocations (org_id, prefix) VALUES ('{0}', '2001:db8:2::/64'),"
      "('{0}', '2001:db8:1::/64')",
      org, dev, Serial(), Serial()));
  SignerInOrg(org, [&](Tx& tx) {
    Result<Org> o = SignerGetOrg(ctx, tx, ParsedOrg(org));
    ASSERT_TRUE(o) << Text(o);
    EXPECT_EQ(o->id, org);
    Result<std::vector<SignerTrustDocsRow>> docs = SignerTrustDocs(ctx, tx, ParsedOrg(org));
    ASSERT_TRUE(docs) << Text(docs);
    ASSERT_EQ(docs->size(), 2u);
    // Epoch 0 comes first although it was inserted second.
    EXPECT_EQ(Text((*docs)[0].state), "superseded");
    EXPECT_EQ(SignerCurrentTrustDoc(ctx, tx, org)->envelope, Bytes{2});
    Result<std::vector<SignerGetPolicyRow>> policy = SignerGetPolicy(ctx, tx, org);
    ASSERT_TRUE(policy) << Text(policy);
    // The value arrives as the JSON text itself, so the number 30 is the two bytes "30".
    EXPECT_EQ(*policy, (std::vector<SignerGetPolicyRow>{{"max_days", ToBytes("30")}}));
    EXPECT_EQ(SignerGetActiveCA(ctx, tx, org)->id, ca);
    EXPECT_EQ(SignerGetCA(ctx, tx, {ParsedOrg(org), ca})->id, ca);
    EXPECT_EQ(SignerListCAs(ctx, tx, ParsedOrg(org))->size(), 1u);
    // The only CA is active, so the count is 0; the fallback of -1 keeps a failed query from
    // looking the same.
    EXPECT_EQ(SignerCountStagedCAs(ctx, tx, ParsedOrg(org)).value_or(-1), 0);
    EXPECT_EQ(SignerGetDevice(ctx, tx, {ParsedOrg(org), korvel::NamedDevice(dev)})->id, dev);
    EXPECT_TRUE(NoRows(SignerGetJoinCode(ctx, tx, {ParsedOrg(org), Hash32(1)})));
    // This device's approval is already 'used' and still counts, while the pending one for
    // dev_other in the next check does not.
    EXPECT_EQ(SignerDeviceApproved(ctx, tx, {ParsedOrg(org), dev}).value_or(false), true);
    EXPECT_EQ(SignerDeviceApproved(ctx, tx, {ParsedOrg(org), "dev_other"}).value_or(true), false);
    EXPECT_EQ(Text(SignerGetApproval(ctx, tx, {ParsedOrg(org), "apr_1"})->state), "used");
    EXPECT_EQ(SignerGetSite(ctx, tx, {ParsedOrg(org), "sit_1"})->slug, "hq");
    EXPECT_EQ(SignerListSites(ctx, tx, org)->size(), 1u);
    EXPECT_EQ(SignerListNatAllocations(ctx, tx, org).value_or(std::vector<IPPrefix>{}),
              (std::vector<IPPrefix>{Prefix("2001:db8:1::/64"), Prefix("2001:db8:2::/64")}));
    // The relay named 'manual' has no device and is missing from the list.
    EXPECT_EQ(SignerListSiteRelayAddrs(ctx, tx, org).value_or(std::vector<std::string>{}),
              std::vector<std::string>{"198.51.100.1:4242"});
    Result<std::vector<Role>> roles = SignerUserRoles(ctx, tx, {ParsedOrg(org), "usr_1"});
    ASSERT_TRUE(roles) << Text(roles);
    // The query sets no order and keeps duplicates, so a multiset is compared: admin twice, tech
    // once.
    EXPECT_EQ(std::multiset<Role>(roles->begin(), roles->end()),
              (std::multiset<Role>{Role::kAdmin, Role::kAdmin, Role::kTech}));
    EXPECT_EQ(
        SignerUserDirectRoles(ctx, tx, {ParsedOrg(org), "usr_1"}).value_or(std::vector<Role>{}),
        std::vector<Role>{Role::kAdmin});
  });
}

// Writes one audit row in an org's scope and one without an org in the instance scope.
TEST_F(SignerQueriesTest, AuditRowsOfAnOrgAndOfTheInstance) {
  std::string org = NewOrg();
  SignerInOrg(org, [&](Tx& tx) {
    ASSERT_TRUE(SignerInsertAudit(
        ctx, tx,
        {org, "IssueCert", "ref-ca", "cert", "dev_1", "req-1", json::RawJson{R"({"n":1})"}}));
  });
  InInstance(*signer_, [&](Tx& tx) {
    ASSERT_TRUE(SignerInsertAudit(
        ctx, tx,
        {std::nullopt, "SignController", "ref-ctl", "ctl", "", "req-2", json::RawJson{"{}"}}));
  });
  // string_agg skips NULL, so the instance line vanishes from the result; the count below shows
  // that its row was stored all the same. Both checks read the table without an org filter and
  // expect no other audit rows.
  EXPECT_EQ(Value("SELECT string_agg(coalesce(org_id, '-') || ':' || op || ':' || (detail->>'n'), "
                  "' ' ORDER BY id) FROM signer_audit"),
            org + ":IssueCert:1");  // the instance line has no "n": the whole line is NULL
  EXPECT_EQ(Value("SELECT count(*) FROM signer_audit WHERE org_id IS NULL"), "1");
}

}  // namespace
}  // namespace korvel::store::db::nettest
