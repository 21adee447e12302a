// Test-only: the policy-rows fixture at a fixed service clock, with seeders
// of what the health findings read (certificates, trust documents, sent
// documents, TLS bundles, device reports) as rows. Fresh ids per call;
// used from a test's own thread.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <string>

#include "base/encoding.h"
#include "base/ids.h"
#include "base/random.h"
#include "base/timefmt.h"
#include "core/netpolicy/test_netpolicy_fixture.h"

namespace korvel::core::testing {

// The health part: the fixture clock and seeders of device health rows.
class HealthPart {
 public:
  HealthPart(store::db::qtest::DatabasePart& db, OrgPart& org) : x_db_(db), x_org_(org) {}

  void SetUpHealth() {
    x_org_.core.Now = [this] { return now; };
  }

  static std::string T(Time t) { return "'" + FormatRFC3339Nano(t) + "'"; }
  static constexpr auto H(int64_t n) { return std::chrono::hours(n); }
  static constexpr auto Min(int64_t n) { return std::chrono::minutes(n); }
  static constexpr auto D(int64_t n) { return std::chrono::hours(24 * n); }

  // A device as SeedDevice makes it; extra is SQL "col = value, ..." set after.
  std::string Device(const OrgID& org, std::string_view name, std::string_view kind = "endpoint",
                     std::string_view extra = "") {
    std::string id = x_org_.SeedDevice(org, name, kind);
    if (!extra.empty()) x_db_.Sql(fmt::format("UPDATE devices SET {} WHERE id = '{}'", extra, id));
    return id;
  }
  void Seen(const DeviceID& id, Time at) {
    x_db_.Sql(fmt::format("UPDATE devices SET last_seen = {} WHERE id = '{}'", T(at), id.Text()));
  }
  // A certificate of the device under the CA, from nb to na.
  std::string Cert(const OrgID& org, const std::string& ca, const DeviceID& dev,
                   std::string_view state, Time nb, Time na) {
    std::string fp = HexEncode(RandomBytes(32));
    x_db_.Sql(fmt::format(
        "INSERT INTO issued_certs (fp, org_id, ca_id, device_id, subject_kind, host_pub, networks, "
        "groups, not_before, not_after, issuance_path, state, pem) VALUES ('{}', '{}', '{}', "
        "'{}', 'endpoint', '\\x01', '{{}}', '{{}}', {}, {}, 'renewal', '{}', 'pem')",
        fp, org.Text(), ca, dev.Text(), T(nb), T(na), state));
    return fp;
  }
  // The org's current trust document at an epoch, last updated at.
  void Trust(const OrgID& org, int64_t epoch, Time at) {
    x_db_.Sql(fmt::format(
        "INSERT INTO trust_docs (org_id, epoch, envelope, controller_id, state, updated_at) "
        "VALUES ('{}', {}, '\\x00', 'ctl_test1', 'current', {})",
        org.Text(), epoch, T(at)));
  }
  // What control last sent the device of a kind, and when.
  void Sent(const OrgID& org, const DeviceID& dev, std::string_view kind, std::string_view fp,
            Time at) {
    x_db_.Sql(fmt::format(
        "INSERT INTO doc_gens (org_id, device_id, kind, gen, fp, updated_at) VALUES "
        "('{}', '{}', '{}', 1, '{}', {}) ON CONFLICT (org_id, device_id, kind) DO UPDATE SET "
        "fp = EXCLUDED.fp, updated_at = EXCLUDED.updated_at",
        org.Text(), dev.Text(), kind, fp, T(at)));
  }
  void SetHave(const DeviceID& dev, std::string_view json) {
    x_db_.Sql(fmt::format("UPDATE devices SET have = '{}' WHERE id = '{}'", json, dev.Text()));
  }
  void SetHealth(const DeviceID& dev, std::string_view json) {
    x_db_.Sql(fmt::format("UPDATE devices SET health = '{}' WHERE id = '{}'", json, dev.Text()));
  }
  // A TLS bundle of the device for a zone.
  void Bundle(const OrgID& org, const DeviceID& dev, std::string_view zone, Time na,
              std::string_view label = "www") {
    x_db_.Sql(fmt::format(
        "INSERT INTO tls_bundles (org_id, fp, cert_pem, not_after, zone, device_id, label, "
        "spki_sha256) VALUES ('{}', '{}', 'pem', {}, '{}', '{}', '{}', repeat('a', 64))",
        org.Text(), HexEncode(RandomBytes(16)), T(na), zone, dev.Text(), label));
  }

  Time now = std::chrono::time_point_cast<std::chrono::microseconds>(
      std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + std::chrono::hours(12));

 private:
  store::db::qtest::DatabasePart& x_db_;
  OrgPart& x_org_;
};

// The org fixture with the network policy, policy rows and health parts.
class HealthFixture : public OrgFixture,
                      public NetPolicyRows,
                      public PolicyRows,
                      public HealthPart {
 protected:
  HealthFixture()
      : NetPolicyRows(*this, *this),
        PolicyRows(static_cast<DatabasePart&>(*this)),
        HealthPart(*this, *this) {}
  void SetUp() override {
    SetUpWith([this] { SetUpNetPolicy(); }, [this] { SetUpHealth(); });
  }
};

}  // namespace korvel::core::testing
