// Test-only: an org with an active CA and seeders of the rows the device
// verbs read and write (certificates, blocklist entries, leases, statuses,
// a placement on another org's edge host), by SQL. The suite's tests share
// the database, so every helper makes fresh ids. Used from a test's own
// thread.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/ids.h"
#include "base/random.h"
#include "core/netpolicy/test_netpolicy_fixture.h"

namespace korvel::core::testing {

// The device rows part: an org with an active CA and seeders of device rows.
class DeviceRowsPart {
 public:
  DeviceRowsPart(store::db::qtest::DatabasePart& db, OrgPart& org) : x_db_(db), x_org_(org) {}

  void SetUpDevice() {
    org = x_org_.SeedOrg();
    ca = x_org_.SeedCA(ParsedOrg(org), "active", "fd00::/48");
  }

  // An issued certificate of the device; expiry as SQL, its fingerprint.
  std::string SeedCert(const DeviceID& dev, std::string_view state,
                       std::string_view not_after = "now() + interval '1 day'") {
    std::string fp = HexEncode(RandomBytes(32));
    x_db_.Sql(fmt::format(
        "INSERT INTO issued_certs (fp, org_id, ca_id, device_id, subject_kind, host_pub, networks, "
        "not_before, not_after, issuance_path, state, pem) VALUES ('{}', '{}', '{}', '{}', "
        "'endpoint', '\\x01', '{{fd00::1/128}}', now() - interval '1 day', {}, 'join', '{}', "
        "'pem')",
        fp, org, ca, dev.Text(), not_after, state));
    return fp;
  }
  void SeedBlock(std::string_view fp, std::string_view reason) {
    x_db_.Sql(fmt::format(
        "INSERT INTO blocklist (org_id, fp, reason, cert_not_after) VALUES ('{}', '{}', '{}', "
        "now() + interval '1 day')",
        org, fp, reason));
  }
  // A lease of the device; held_until as SQL (NULL for none).
  void SeedLease(const DeviceID& dev, std::string_view addr, std::string_view held = "NULL") {
    x_db_.Sql(fmt::format(
        "INSERT INTO addr_leases (org_id, addr, device_id, purpose, held_until) VALUES ('{}', "
        "'{}', '{}', 'device', {})",
        org, addr, dev.Text(), held));
  }
  // An unexpired TLS bundle of the device; its fingerprint.
  std::string SeedTLS(const DeviceID& dev,
                      std::string_view not_after = "now() + interval '30 days'") {
    std::string fp = "tls" + HexEncode(RandomBytes(8));
    x_db_.Sql(fmt::format(
        "INSERT INTO tls_bundles (org_id, fp, cert_pem, not_after, zone, device_id, label, "
        "spki_sha256) VALUES ('{}', '{}', 'PEM', {}, 'z.example', '{}', 'web', '{}')",
        org, fp, not_after, dev.Text(), HexEncode(RandomBytes(32))));
    return fp;
  }
  void SetStatus(const DeviceID& dev, std::string_view status) {
    x_db_.Sql(fmt::format("UPDATE devices SET status = '{}' WHERE id = '{}'", status, dev.Text()));
  }
  std::string DevStatus(const DeviceID& dev) {
    return x_db_.Value(fmt::format("SELECT status FROM devices WHERE id = '{}'", dev.Text()));
  }
  std::string Reason(std::string_view fp) {
    return x_db_.Value(fmt::format("SELECT reason FROM blocklist WHERE fp = '{}'", fp));
  }
  std::string CertState(std::string_view fp) {
    return x_db_.Value(fmt::format("SELECT state FROM issued_certs WHERE fp = '{}'", fp));
  }
  // Places the device on an edge host that belongs to another org.
  void HostElsewhere(const DeviceID& dev) {
    OrgID other = x_org_.SeedOrg();
    std::string host = NewID("dev");
    std::string kid = x_db_.NewKey();
    x_db_.Sql(fmt::format(
        "INSERT INTO edge_hosts (device_id, org_id, kid, role, public_v4, port_lo, port_hi, cap) "
        "VALUES ('{1}', '{2}', '{0}', 'relay', '203.0.113.7', 2000, 3000, 4);"
        "INSERT INTO edge_ports (host, port, org_id, kind) VALUES ('{1}', 2001, '{3}', 'relay');"
        "INSERT INTO edge_placements (id, org_id, host_id, kind, name, port, v6_addr, image, "
        "device_id) VALUES ('{4}', '{3}', '{1}', 'relay', 'hosted', 2001, 'fd00::77', 'img', "
        "'{5}')",
        kid, host, other, org, NewID("plc"), dev.Text()));
  }
  // What a refused verb must leave: the same generation and audit lines.
  void ExpectUntouched(int64_t gen, int64_t lines) {
    EXPECT_EQ(x_org_.Gen(ParsedOrg(org)), gen);
    EXPECT_EQ(x_org_.AuditLines(ParsedOrg(org)), lines);
  }

  std::string org, ca;

 private:
  store::db::qtest::DatabasePart& x_db_;
  OrgPart& x_org_;
};

// The org fixture with the network policy, policy rows and device rows parts.
class DeviceRowsFixture : public OrgFixture,
                          public NetPolicyRows,
                          public PolicyRows,
                          public DeviceRowsPart {
 protected:
  DeviceRowsFixture()
      : NetPolicyRows(*this, *this),
        PolicyRows(static_cast<DatabasePart&>(*this)),
        DeviceRowsPart(*this, *this) {}
  void SetUp() override {
    SetUpWith([this] { SetUpNetPolicy(); }, [this] { SetUpDevice(); });
  }
};

}  // namespace korvel::core::testing
