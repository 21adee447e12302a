// Test support for the tech operations: the issuance fixture (a started
// Service on the real envelope backend, swtpm and PostgreSQL, with a
// settable signer clock) and the further rows the tech operations read,
// seeded as the superuser. Used from the test's own thread only.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/ip.h"
#include "base/test_ids.h"
#include "base/timefmt.h"
#include "dadaze/cert/cert.h"
#include "signer/custody/acting_org.h"
#include "signer/envelope/testing/envelope_fixture.h"
#include "signer/issue/seed_testing.h"

namespace korvel::signer::testing {

inline std::string SqlText(std::string_view s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// The tech part: the issuance part's clock on the wall clock (fixed per
// test, with a fraction so that truncation shows: the bridge's counts read
// the database clock), and seeders of CAs, placements, settings and
// predecessor records, over the database, envelope and issuance parts.
class TechRows {
 public:
  TechRows(store::db::qtest::DatabasePart& db, EnvelopePart& env, IssueRows& issue)
      : tech_db_(db), tech_env_(env), tech_issue_(issue) {}

  // After the issuance part's SetUp.
  void SetUpTech() {
    tech_issue_.clock =
        std::chrono::floor<std::chrono::seconds>(Now()) + std::chrono::milliseconds(500);
  }

  // The org's active CA: a new envelope key and its self-signed certificate
  // over the org's networks, valid from an hour ago until not_after.
  void SeedCAUntil(const OrgID& org, Time not_after) {
    Context octx = WithOrg(tech_db_.ctx, org);
    auto key = tech_env_.env->Generate(octx, "ca", org);
    ASSERT_TRUE(key) << key.error().text();
    dadaze::cert::Details d{
        .name = "ca " + org.Text(),
        .is_ca = true,
        .not_before =
            std::chrono::floor<std::chrono::seconds>(tech_issue_.clock) - std::chrono::hours(1),
        .not_after = std::chrono::floor<std::chrono::seconds>(not_after),
        .public_key = key->second};
    for (std::string col : {"v6_prefix", "v4_prefix"}) {
      std::string p = tech_db_.Value(fmt::format("SELECT {} FROM orgs WHERE id = '{}'", col, org));
      if (p != "<null>") d.networks.push_back(*IPPrefix::Parse(p));
    }
    auto ca = dadaze::cert::Sign(d, nullptr, [&](std::span<const uint8_t> tbs) {
      return tech_env_.env->Sign(octx, key->first, tbs);
    });
    ASSERT_TRUE(ca) << ca.error().text();
    std::string nets;
    for (const IPPrefix& p : d.networks) nets += (nets.empty() ? "'" : ",'") + p.String() + "'";
    tech_db_.Sql(fmt::format(
        "INSERT INTO cas (id, org_id, ca_sha, networks, not_before, not_after, pem, state, "
        "signer_key_ref) VALUES ('ca_t{}', '{}', '{}', ARRAY[{}]::cidr[], {}, {}, '{}', 'active', "
        "'{}')",
        tech_db_.Serial(), org, ca->Fingerprint(), nets, SqlTime(d.not_before),
        SqlTime(d.not_after), ca->MarshalPEM(), key->first));
  }

  // One edge placement of the org on a new edge host; with a device when
  // placed.
  void SeedPlacement(const OrgID& org, bool placed = true) {
    int n = tech_db_.Serial();
    std::string host = fmt::format("dev_{:026d}", n);
    std::string kid = tech_db_.NewKey();
    tech_db_.Sql(fmt::format(
        "INSERT INTO edge_hosts (device_id, org_id, kid, role, public_v4, port_lo, port_hi, cap) "
        "VALUES ('{0}', '{1}', '{2}', 'lighthouse', '192.0.2.1', 5000, 6000, 10);"
        "INSERT INTO edge_ports (host, port, org_id, kind) VALUES ('{0}', 5001, '{1}', "
        "'lighthouse');"
        "INSERT INTO edge_placements (id, org_id, host_id, kind, name, port, v6_addr, image, "
        "device_id) VALUES ('plc_{3:026d}', '{1}', '{0}', 'lighthouse', 'lh{3}', 5001, 'fd00::1', "
        "'img', {4})",
        host, org, kid, n, placed ? fmt::format("'dev_{:026d}'", tech_db_.Serial()) : "NULL"));
  }

  void SeedSetting(const OrgID& org, std::string_view key, std::string_view json) {
    tech_db_.Sql(fmt::format(
        "INSERT INTO org_settings (org_id, key, value) VALUES ('{}', '{}', {}) ON CONFLICT "
        "(org_id, key) DO UPDATE SET value = EXCLUDED.value",
        org, key, SqlText(json)));
  }

  // The org's predecessor record: slug "acme", the state and the rule
  // (SQL NULL when empty).
  void SeedV0(const OrgID& org, std::string_view state, std::string_view rule) {
    tech_db_.Sql(fmt::format(
        "INSERT INTO v0_orgs (org_id, slug, export_sha, exported_at, backup_tag, org_row, policy, "
        "catalogs, state, bridge_tech_issuer) VALUES ('{}', 'acme', 'sha', now(), 'tag', '{{}}', "
        "'{{}}', '{{}}', '{}', {})",
        org, state, rule.empty() ? "NULL" : SqlText(rule)));
  }

  // The org's audit rows of the op as "key_ref|subject|detail", one a line.
  std::string Audit(const OrgID& org, std::string_view op) {
    return tech_db_.Value(fmt::format(
        "SELECT coalesce(string_agg(key_ref || '|' || subject || '|' || detail::text, E'\\n' "
        "ORDER BY id), '') FROM signer_audit WHERE org_id = '{}' AND op = '{}'",
        org, op));
  }

 private:
  store::db::qtest::DatabasePart& tech_db_;
  EnvelopePart& tech_env_;
  IssueRows& tech_issue_;
};

// The envelope fixture with the issuance and tech parts.
class TechFixture : public EnvelopeFixture, public IssueRows, public TechRows {
 protected:
  TechFixture() : IssueRows(*this, *this), TechRows(*this, *this, *this) {}
  void SetUp() override {
    SetUpWith([this] { SetUpIssue(); }, [this] { SetUpTech(); });
  }
};

}  // namespace korvel::signer::testing
