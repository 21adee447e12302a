// What the bundle tests share: two instances, each a Core over its own
// fresh database made from the same migrated template ("a", the suite's
// database, and "b", a second one), a superuser connection to each for
// seeding and reading rows row security would hide, and a seeded org of
// every table a bundle carries. Header-only; used from a test's own thread.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/ids.h"
#include "core/bundle/v0import.h"
#include "core/core.h"
#include "store/conn.h"
#include "store/db/query_testing.h"
#include "store/store.h"
#include "store/testing/fixture.h"

namespace korvel::core::bundletest {

// want: the error's text, or (five characters) the SQLSTATE of a database
// refusal.
inline void ExpectError(const Status& st, const std::string& want) {
  // ASSERT_FALSE returns from this helper alone, so a calling test runs on after a failure here. A
  // want of five characters that doesn't match the SQLSTATE falls through to the text comparison,
  // and so the failure message prints the real error.
  ASSERT_FALSE(st);
  if (want.size() == 5 && store::db::qtest::SqlState(st) == want) return;
  EXPECT_EQ(st.error().text(), want);
}

// A fixture over the suite's database and a second one. Database b is made once per suite, while
// the two Cores and b's admin connection are made anew for each test. Rows that one test writes to
// b are therefore still there for the next, and tests keep apart by taking new org numbers.
class TwoInstances : public store::db::qtest::QueryFixture {
 protected:
  // Runs after the suite's last test, when the fixture objects and their connections to b are
  // gone. The reset makes the next suite that uses this class build a new database. A failed drop
  // is ignored.
  static void TearDownTestSuite() {
    if (b_db_) (void)store::testing::DropDatabase(*b_db_);
    b_db_.reset();
    QueryFixture::TearDownTestSuite();
  }

  // The base goes first because db() and the skip decision come from it. After a skip or a fatal
  // failure there is nothing to build on, so a_, b_ and b_admin_ stay null.
  void SetUp() override {
    QueryFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The first test to get this far makes the database; the later ones in the suite find it here
    // and reuse it.
    if (!b_db_) {
      auto made = store::testing::NewDatabase();
      ASSERT_TRUE(made) << made.error().text();
      b_db_ = std::move(*made);
    }
    auto admin = store::Conn::Connect(ctx, b_db_->admin_url);
    ASSERT_TRUE(admin) << admin.error().text();
    b_admin_ = std::move(*admin);
    // Both Cores open their stores by control_url, not by the admin connection's URL, so the code
    // under test doesn't run with the superuser's view of the rows.
    a_ = MakeCore(db().control_url);
    b_ = MakeCore(b_db_->control_url);
    // MakeCore only records a failure and returns null, so this is the check that keeps the test
    // body from running with a missing Core.
    ASSERT_TRUE(a_ && b_);
  }

  // GoogleTest calls this even when SetUp stopped early, so either Core may be null. The stores
  // close before the base tears down what it set up.
  void TearDown() override {
    for (Core* c : {a_.get(), b_.get()})
      if (c && c->DB) c->DB->Close();
    QueryFixture::TearDown();
  }

  // Opens a store on url and sets the Core's DB and ControllerID, nothing else; code that needs
  // another member has to have it set by the test. Both instances go by the same controller id, so
  // a test can't tell them apart by it. Returns null, with the failure recorded, if the store
  // doesn't open.
  std::unique_ptr<Core> MakeCore(const std::string& url) {
    auto s = store::Store::Open(ctx, url);
    EXPECT_TRUE(s) << s.error().text();
    if (!s) return nullptr;
    auto c = std::make_unique<Core>();
    c->DB = std::make_shared<store::Store>(std::move(*s));
    c->ControllerID = "ctl_test";
    return c;
  }

  // Seeding SQL and single values on instance b, as the superuser.
  void SqlB(std::string_view sql) {
    Status st = b_admin_->ExecSimple(ctx, sql);
    ASSERT_TRUE(st) << st.error().text() << "\n" << sql;
  }
  std::string ValueB(std::string_view sql) {
    Result<store::Rows> rows = b_admin_->Query(ctx, "SELECT (" + std::string(sql) + ")::text");
    EXPECT_TRUE(rows) << (rows ? "" : rows.error().text()) << "\n" << sql;
    if (!rows || !rows->Next()) return "<none>";
    std::optional<std::string> v;
    Status st = rows->Scan(&v);
    EXPECT_TRUE(st) << (st ? "" : st.error().text());
    return v.value_or("<null>");
  }

  // The org's own rows on b, over every table the bundle writes, and its
  // directory row: what an import that failed must leave at zero.
  std::string RowsOnB(const OrgID& org) {
    // Adds the counts up into one number, returned as text, so a clean failure compares equal to
    // "0" and another value doesn't tell which table kept rows. identity_keys isn't in the sum. A
    // new table in the bundle needs its own line here.
    return ValueB(
        fmt::format("SELECT (SELECT count(*) FROM org_handles WHERE org_id = '{0}') + "
                    "(SELECT count(*) FROM orgs WHERE id = '{0}') + "
                    "(SELECT count(*) FROM org_settings WHERE org_id = '{0}') + "
                    "(SELECT count(*) FROM prefixes WHERE org_id = '{0}') + "
                    "(SELECT count(*) FROM firewall_rules WHERE org_id = '{0}') + "
                    "(SELECT count(*) FROM sites WHERE org_id = '{0}') + "
                    "(SELECT count(*) FROM nat_mappings WHERE org_id = '{0}') + "
                    "(SELECT count(*) FROM cas WHERE org_id = '{0}') + "
                    "(SELECT count(*) FROM devices WHERE org_id = '{0}') + "
                    "(SELECT count(*) FROM addr_leases WHERE org_id = '{0}') + "
                    "(SELECT count(*) FROM trust_docs WHERE org_id = '{0}') + "
                    "(SELECT count(*) FROM nat_allocations WHERE org_id = '{0}') + "
                    "(SELECT count(*) FROM net_zones WHERE org_id = '{0}') + "
                    "(SELECT count(*) FROM profiles WHERE org_id = '{0}') + "
                    "(SELECT count(*) FROM groups WHERE org_id = '{0}') + "
                    "(SELECT count(*) FROM reservations WHERE org_id = '{0}') + "
                    "(SELECT count(*) FROM generations WHERE org_id = '{0}') + "
                    "(SELECT count(*) FROM audit WHERE org_id = '{0}')",
                    org.Text()));
  }

  // A bare imported org on instance a: its rows, prefixes, rules, zones and
  // settings, nothing else. n picks its handle, /48 and IPv4 range.
  std::string PlainOrg(Core& c, int n) {
    // The numbers have to differ between orgs of one instance, since handle, slug and both
    // prefixes are derived from n alone. On failure the id returned is empty and the test is
    // marked failed.
    ImportedOrgReq req{.Handle = fmt::format("acme{}", n),
                       .DisplayName = fmt::format("Acme {}", n),
                       .V6Prefix = V6(n),
                       .V4Prefix = V4(n),
                       .Slug = fmt::format("acme-{}", n),
                       .Actor = "system:import-v0"};
    auto made = CreateImportedOrg(c, ctx, req);
    EXPECT_TRUE(made) << made.error().text();
    return made ? made->id : "";
  }

  // n is written in hex as the third group: 300 gives fd14:4fb9:12c::/48. It must stay within 0 to
  // 65535, because a longer group doesn't parse and the result is dereferenced unchecked.
  static IPPrefix V6(int n) { return *IPPrefix::Parse(fmt::format("fd14:4fb9:{:x}::/48", n)); }
  static IPPrefix V4(int n) {
    return *IPPrefix::Parse(fmt::format("100.{}.{}.0/24", 64 + (n / 256) % 64, n % 256));
  }

  // An org on instance a with rows in every table a bundle carries, and
  // columns a bundle doesn't carry set away from their defaults. Its
  // tech_mintable setting agrees with its tags, as an org's does.
  struct Seeded {
    int n = 0;  // the org's number (handle, /48, IPv4 range)
    std::string org;
    std::string dev_a, dev_b;  // devices "alpha" (with everything) and "beta"
    std::string kid_a, kid_b;
  };
  // Makes the org through CreateImportedOrg, then adds the other rows by plain SQL, which can set
  // columns and states that call doesn't take.
  Seeded RichOrg() {
    int n = Serial();
    Seeded s;
    s.n = n;
    s.org = PlainOrg(*a_, n);
    // Two ids per org number, so orgs never share one: n = 3 gives the numbers 6 and 7, padded
    // with zeros to 26 digits.
    s.dev_a = fmt::format("dev_{:026d}", 2 * n);
    s.dev_b = fmt::format("dev_{:026d}", 2 * n + 1);
    s.kid_a = store::db::qtest::Kid(Serial());
    s.kid_b = store::db::qtest::Kid(Serial());
    std::string v6 = fmt::format("fd14:4fb9:{:x}", n);
    std::string v4 = V4(n).Addr().String();
    v4 = v4.substr(0, v4.rfind('.'));
    std::string nat64 = fmt::format("fd14:4fbb:fff0:{:x}", n);
    // Doubled braces are fmt's escape: '{{web}}' reaches the database as the array '{web}'. The
    // two devices are opposites, alpha with its optional columns filled and beta with them NULL or
    // empty, so a round trip meets both cases. The value '30 days 2 hours' has two interval parts,
    // and last_seen has a fraction down to the microsecond. The group Servers has a capital
    // letter, which the import's tag form doesn't allow.
    Sql(fmt::format(
        R"sql(
INSERT INTO identity_keys (kid, alg, pub, kind) VALUES
  ('{kid_a}', 'ed25519', '\x0a0b', 'tpm'), ('{kid_b}', 'es256', '\x0c0d', NULL);
UPDATE orgs SET anchor_kid = 'kanchoraaaaaaaaaaaaaaaaaaaa', ring = 'early', status = 'suspended',
  registry_state = 'pending', owner_less = true WHERE id = '{o}';
INSERT INTO org_settings (org_id, key, value) VALUES ('{o}', 'tech_mintable', '["web"]');
INSERT INTO sites (org_id, id, slug, lan_cidrs, nat_slice, lan_iface, nat64_index, nat64_prefix)
VALUES ('{o}', 'site_a{n}', 'hq', '{{192.168.1.0/24,10.1.0.0/16}}', '{v4}.128/27', 'eth0', 7,
        '{nat64}::/96'),
       ('{o}', 'site_b{n}', 'branch', '{{}}', NULL, NULL, NULL, NULL);
INSERT INTO firewall_rules (org_id, id, direction, ports, proto, from_ca, from_groups, to_zone,
                            to_selector, source, created_by)
VALUES ('{o}', 'r-web', 'inbound', '443', 'tcp', 'own', '{{web}}', 'user',
        '{{"groups": ["web"]}}', 'admin', 'user:ann');
INSERT INTO devices (id, org_id, kid, kind, name, hostname, status, groups, zone, posture,
                     profiles, v6_addr, v4_addr, host_pub, caps, agent, join_code, tls_serving,
                     last_seen, site_id, ring, health, allow_rekey, host_pub_next, last_claim,
                     dormant_after, transport, handoff_ready, have, edge_live_since, seen_from,
                     seen_from_at)
VALUES ('{dev_a}', '{o}', '{kid_a}', 'endpoint', 'alpha', 'alpha.lan', 'active', '{{web,Servers}}',
        'user', 'default', '{{web}}', '{v6}::10', '{v4}.10', '\x01', '{{ssh}}',
        '{{"os": "linux", "v": 3}}', '\x0203', true, '2026-12-01T10:00:00.123456Z', 'site_a{n}',
        'canary', '{{"ok": true}}', true, '\x09', '{{"at": 1}}', '30 days 2 hours', 'bridge', true,
        '{{"trust": 2}}', now(), '203.0.113.5', now()),
       ('{dev_b}', '{o}', '{kid_b}', 'gateway', 'beta', '', 'pending', '{{}}', 'infra', 'default',
        '{{}}', '{v6}::11', NULL, '\x02', '{{}}', '{{}}', NULL, false, NULL, NULL, NULL, '{{}}',
        false, NULL, NULL, NULL, 'v1', false, NULL, NULL, NULL, NULL);
INSERT INTO addr_leases (org_id, addr, device_id, purpose, held_until) VALUES
  ('{o}', '{v6}::10', '{dev_a}', 'device', NULL),
  ('{o}', '{v4}.10', '{dev_a}', 'device', NULL),
  ('{o}', '{v6}::20', NULL, 'device', now() + interval '1 day');
INSERT INTO cas (id, org_id, ca_sha, networks, unsafe_networks, not_before, not_after, pem, state,
                 signer_key_ref, origin)
VALUES ('ca_a{n}', '{o}', encode(sha256('ca-a-{n}'::bytea), 'hex'), '{{{v6}::/48,{v4}.0/24}}', '{{}}',
        '2026-01-01T00:00:00Z', '2027-01-01T00:00:00Z', 'PEM A', 'retiring', 'key:a{n}', 'v0'),
       ('ca_b{n}', '{o}', encode(sha256('ca-b-{n}'::bytea), 'hex'), '{{{v6}::/48}}', '{{10.9.0.0/16}}',
        '2026-06-01T00:00:00.5Z', '2027-06-01T00:00:00Z', 'PEM B', 'active', 'key:b{n}', 'korvel');
INSERT INTO trust_docs (org_id, epoch, envelope, controller_id, state) VALUES
  ('{o}', 0, '\xaa01', 'ctl_old', 'superseded'), ('{o}', 1, '\xbb02', 'ctl_old', 'current');
INSERT INTO nat_allocations (org_id, prefix, statement_hash)
VALUES ('{o}', 'fd14:4fbb:fff1:{n:x}::/64', decode(repeat('ab', 32), 'hex')),
       ('{o}', 'fd14:4fbb:fff2:{n:x}::/64', NULL);
INSERT INTO nat_mappings (org_id, id, site_id, nat_ip, lan_ip, ports, zone, profiles, name,
                          family, https, icon)
VALUES ('{o}', 'nat_a', 'site_a{n}', '{v4}.200', '192.168.1.5', '[80, 443]', 'resource', '{{web}}',
        'printer-1', 'v4', NULL, 'printer'),
       ('{o}', 'nat_b', 'site_a{n}', '{nat64}::c0a8:106', '192.168.1.6', NULL, 'resource', '{{}}',
        NULL, 'v6', '{{"host": "nas.lan", "port": 443}}', NULL);
INSERT INTO profiles (org_id, name, ports) VALUES ('{o}', 'web', '[443, "8000-8080"]');
INSERT INTO groups (org_id, name, description, techs_may_apply, legacy, seeded_from, created_by)
VALUES ('{o}', 'web', 'Web servers', true, false, '{{devices}}', 'user:ann'),
       ('{o}', 'Servers', '', false, true, '{{}}', 'migration 0056');
INSERT INTO reservations (org_id, hostname, v4_addr, zone, groups, profiles, claimed_by,
                          claimed_at, created_by)
VALUES ('{o}', 'printer.lan', '{v4}.50', 'user', '{{web}}', '{{}}', '{dev_a}',
        '2026-11-30T08:00:00.25Z', 'user:ann'),
       ('{o}', 'nas', '{v4}.51', 'resource', '{{}}', '{{web}}', NULL, NULL, 'system:import');
)sql",
        fmt::arg("o", s.org), fmt::arg("n", n), fmt::arg("v6", v6), fmt::arg("v4", v4),
        fmt::arg("nat64", nat64), fmt::arg("dev_a", s.dev_a), fmt::arg("dev_b", s.dev_b),
        fmt::arg("kid_a", s.kid_a), fmt::arg("kid_b", s.kid_b)));
    return s;
  }

  std::unique_ptr<Core> a_;
  std::unique_ptr<Core> b_;
  std::unique_ptr<store::Conn> b_admin_;
  // Static, unlike the members above: GoogleTest builds a new fixture object for each test, and
  // the database has to outlive it.
  static inline std::optional<store::testing::TestDatabase> b_db_;
};

}  // namespace korvel::core::bundletest
