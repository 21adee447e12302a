// Test-only: the edge part of a test world, seeders of the edge plane's rows by SQL:
// edge hosts (of an operator org of their own), placements on them, relay
// devices with their live latch and age, and site relay rows with a probe
// state. The suite's tests share the database, so every helper makes fresh
// ids. Used from a test's own thread.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/ids.h"
#include "base/random.h"
#include "core/org/test_org_fixture.h"

namespace korvel::core::testing {

// The edge part: seeders of the edge plane's rows, over a database part
// and an org part.
class EdgeRows {
 public:
  EdgeRows(store::db::qtest::DatabasePart& db, OrgPart& org) : edge_db_(db), edge_org_(org) {}

  // An edge host of a fresh operator org; addresses as SQL literals or
  // NULL, instances a JSON text.
  std::string SeedHost(std::string_view v4 = "'198.51.100.9'", std::string_view v6 = "NULL",
                       std::string_view instances = "[]") {
    OrgID op = edge_org_.SeedOrg();
    std::string host = NewID("dev");
    edge_db_.Sql(fmt::format(
        "INSERT INTO edge_hosts (device_id, org_id, kid, role, public_v4, public_v6, port_lo, "
        "port_hi, cap, mem_pct, instances) VALUES ('{}', '{}', '{}', 'relay', {}, {}, 2000, "
        "3000, 4, 37, '{}')",
        host, op, edge_db_.NewKey(), v4, v6, instances));
    return host;
  }
  // A placement of the org on the host; no device: not yet enrolled.
  std::string SeedPlacement(const OrgID& org, const std::string& host, std::string_view kind,
                            int port, const std::optional<DeviceID>& device, bool live = true,
                            bool probe_ok = false) {
    std::string id = NewID("plc");
    edge_db_.Sql(fmt::format(
        "INSERT INTO edge_ports (host, port, org_id, kind) VALUES ('{1}', {3}, '{0}', '{2}');"
        "INSERT INTO edge_placements (id, org_id, host_id, kind, name, port, v6_addr, image, "
        "device_id, live_since, probe_ok_since) VALUES ('{4}', '{0}', '{1}', '{2}', '{4}', {3}, "
        "'fd00::{5:x}', 'img', {6}, {7}, {8})",
        org.Text(), host, kind, port, id, edge_db_.Serial(),
        device ? "'" + device->Text() + "'" : "NULL", live ? "now()" : "NULL",
        probe_ok ? "now()" : "NULL"));
    return id;
  }
  // A relay device; status, live latch and age (seconds before now) as given.
  std::string SeedRelay(const OrgID& org, std::string_view name, std::string_view status = "active",
                        bool live = true, int age_s = 0) {
    std::string id = edge_org_.SeedDevice(org, name, "relay");
    edge_db_.Sql(fmt::format(
        "UPDATE devices SET status = '{}', edge_live_since = {}, created_at = now() - interval "
        "'{} seconds' WHERE id = '{}'",
        status, live ? "now()" : "NULL", age_s, id));
    return id;
  }
  // A bound site relay row of the device, with a passing probe state or none.
  std::string SeedRelayRow(const OrgID& org, const DeviceID& device, std::string_view addr,
                           bool probe_ok = false) {
    std::string id = NewID("srl");
    edge_db_.Sql(fmt::format(
        "INSERT INTO site_relays (id, org_id, device_id, public_addr, probe_ok_since, "
        "probe_passes, probe_fails, probe_at, probe_rtt_ms, probe_err) VALUES ('{}', '{}', '{}', "
        "'{}', {}, 3, 1, now(), 12, 'old')",
        id, org.Text(), device.Text(), addr, probe_ok ? "now()" : "NULL"));
    return id;
  }
  // Columns of the org's site relay rows, one line per row ordered by
  // address: "<what>".
  std::string Rows(const OrgID& org,
                   std::string_view what = "coalesce(name, device_id) || ' ' || public_addr") {
    return edge_db_.Value(fmt::format(
        "SELECT coalesce(string_agg({}, '; ' ORDER BY public_addr, id), '') FROM site_relays "
        "WHERE org_id = '{}'",
        what, org.Text()));
  }

 private:
  store::db::qtest::DatabasePart& edge_db_;
  OrgPart& edge_org_;
};

// The org fixture with the edge part.
class EdgeFixture : public OrgFixture, public EdgeRows {
 protected:
  EdgeFixture() : EdgeRows(*this, *this) {}
};

}  // namespace korvel::core::testing
