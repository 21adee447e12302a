// Test-only: the network policy parts of a test world, a recording Notify
// hook and helpers that seed the network policy's rows by SQL. The suite's
// tests share the database, so every helper makes fresh ids. Used from a
// test's own thread; the recorder is guarded for hooks called elsewhere.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/grant_state.h"
#include "base/ids.h"
#include "base/join_code_kind.h"
#include "base/random.h"
#include "core/org/test_org_fixture.h"
#include "core/ports/testing/integrations.h"
#include "store/conn.h"

namespace korvel::core::testing {

// The network policy part: a recording Notify hook and seeders of sites
// and prefixes, over a database part and an org part.
class NetPolicyRows {
 public:
  NetPolicyRows(store::db::qtest::DatabasePart& db, OrgPart& org) : np_db_(db), np_org_(org) {}

  // After the org part's SetUp.
  void SetUpNetPolicy() {
    ports::testing::FakeIntegrations(np_org_.core).Notify =
        [this](const Context&, std::string_view org, std::string_view kind, std::string_view msg) {
          std::lock_guard lock(notices_mu);
          notices.push_back({std::string(org), std::string(kind), std::string(msg)});
        };
  }

  std::vector<Notice> Notices() {
    std::lock_guard lock(notices_mu);
    return notices;
  }

  // A site row; lans is a cidr[] literal body ("10.1.0.0/24,10.2.0.0/24"),
  // slice empty for none.
  std::string SeedSite(const OrgID& org, std::string_view slug, std::string_view lans = "",
                       std::string_view slice = "") {
    std::string id = NewID("site");
    std::string slice_sql = slice.empty() ? "NULL" : fmt::format("'{}'", slice);
    np_db_.Sql(
        fmt::format("INSERT INTO sites (org_id, id, slug, lan_cidrs, nat_slice) VALUES "
                    "('{}', '{}', '{}', '{{{}}}', {})",
                    org.Text(), id, slug, lans, slice_sql));
    return id;
  }
  void SeedPrefix(const OrgID& org, std::string_view prefix, std::string_view purpose) {
    np_db_.Sql(
        fmt::format("INSERT INTO prefixes (org_id, prefix, purpose) VALUES ('{}', '{}', '{}')",
                    org.Text(), prefix, purpose));
  }

  // A connection holding the transaction-scoped advisory lock on the key
  // text (hashtextextended, seed 0) until Release.
  std::unique_ptr<store::Conn> HoldLock(std::string_view key) {
    auto holder = store::Conn::Connect(np_db_.ctx, np_db_.db().admin_url);
    EXPECT_TRUE(holder) << Err(holder);
    if (!holder) return nullptr;
    Status st = (*holder)->ExecSimple(
        np_db_.ctx,
        fmt::format("BEGIN; SELECT pg_advisory_xact_lock(hashtextextended('{}', 0))", key));
    EXPECT_TRUE(st) << Err(st);
    return std::move(*holder);
  }
  void Release(store::Conn& holder) {
    Status st = holder.ExecSimple(np_db_.ctx, "COMMIT");
    EXPECT_TRUE(st) << Err(st);
  }
  // Advisory locks of this database being waited for.
  int64_t WaitingAdvisory() {
    return np_org_.Count(
        "FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND database = (SELECT oid "
        "FROM pg_database WHERE datname = current_database())");
  }
  // Polls until n advisory locks are waited for (about 5 s at most).
  bool AwaitWaiting(int64_t n) {
    for (int i = 0; i < 500; ++i) {
      if (WaitingAdvisory() == n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::mutex notices_mu;
  std::vector<Notice> notices;

 private:
  store::db::qtest::DatabasePart& np_db_;
  OrgPart& np_org_;
};

// The org fixture with the network policy part.
class NetPolicyFixture : public OrgFixture, public NetPolicyRows {
 protected:
  NetPolicyFixture() : NetPolicyRows(*this, *this) {}
  void SetUp() override {
    SetUpWith([this] { SetUpNetPolicy(); });
  }
};

// The policy rows part: seeders of the rows the membership guards, zones
// and reservations read (zones, grants, egress rows, rules, tag rows), over
// a database part.
class PolicyRows {
 public:
  explicit PolicyRows(store::db::qtest::DatabasePart& db) : rows_db_(db) {}

  // A zone; the switches as given.
  void SeedZone(const OrgID& org, std::string_view name, bool takes_profiles, bool ping,
                bool techs_only, bool shareable, std::string_view colour = "zone.user") {
    rows_db_.Sql(fmt::format(
        "INSERT INTO net_zones (org_id, name, takes_profiles, ping, techs_only, shareable, colour) "
        "VALUES ('{}', '{}', {}, {}, {}, {}, '{}')",
        org.Text(), name, takes_profiles, ping, techs_only, shareable, colour));
  }
  // The four zones a new org starts with.
  void SeedNewOrgZones(const OrgID& org) {
    SeedZone(org, "user", false, true, false, false, "zone.user");
    SeedZone(org, "resource-internal", true, true, false, false, "zone.resourceInternal");
    SeedZone(org, "resource-external", true, true, false, true, "zone.resourceExternal");
    SeedZone(org, "infra", false, false, true, false, "zone.infra");
  }
  // A grant row of the org; role "grantor" gives it, "grantee" received
  // it. age_s orders grants (older first). Lists are text[] literal bodies;
  // not_after an SQL time expression.
  struct GrantSeed {
    std::string_view role;
    std::string_view resources;
    GrantState state = GrantState::kActive;
    int age_s = 0;
    std::string_view grantee_groups = "";
    std::string_view use_groups = "";
    std::string_view not_after = "now() + interval '1 day'";
  };
  std::string SeedGrant(const OrgID& org, const GrantSeed& g) {
    std::string id = NewID("grt");
    rows_db_.Sql(fmt::format(
        "INSERT INTO grants (id, org_id, grantor_org, grantee_org, resources, grantee_groups, "
        "not_after, seq, state, offer, my_role, use_groups, created_at) VALUES ('{0}', '{1}', "
        "'{1}', 'org_partner', '{2}', '{{{3}}}', {4}, 1, '{5}', '\\x00', '{6}', '{{{7}}}', "
        "now() - interval '{8} seconds')",
        id, org.Text(), g.resources, g.grantee_groups, g.not_after, g.state, g.role, g.use_groups,
        g.age_s));
    return id;
  }
  void SeedEgress(const OrgID& org, std::string_view name, std::string_view scope,
                  std::string_view status = "active") {
    rows_db_.Sql(fmt::format(
        "INSERT INTO egress_rows (org_id, name, status, device_scope) VALUES ('{}', '{}', '{}', "
        "'{}')",
        org.Text(), name, status, scope));
  }
  // A rule of the org; from_groups a text[] body, selector JSON text, and
  // selector and to_zone empty for none.
  struct RuleSeed {
    std::string_view id;
    std::string_view from_groups = "";
    std::string_view selector = "";
    std::string_view to_zone = "";
    std::string_view source = "admin";
  };
  void SeedRule(const OrgID& org, const RuleSeed& r) {
    std::string sel = r.selector.empty() ? "NULL" : fmt::format("'{}'", r.selector);
    std::string zone = r.to_zone.empty() ? "NULL" : fmt::format("'{}'", r.to_zone);
    rows_db_.Sql(fmt::format(
        "INSERT INTO firewall_rules (org_id, id, direction, ports, proto, from_groups, to_zone, "
        "to_selector, source) VALUES ('{}', '{}', 'inbound', 'any', 'any', '{{{}}}', {}, {}, "
        "'{}')",
        org.Text(), r.id, r.from_groups, zone, sel, r.source));
  }
  void SeedTag(const OrgID& org, std::string_view name, bool techs = false) {
    rows_db_.Sql(fmt::format(
        "INSERT INTO groups (org_id, name, techs_may_apply, created_by) VALUES ('{}', '{}', {}, "
        "'operator:local')",
        org.Text(), name, techs));
  }
  // Sets a device's zone, tags (text[] body) and profiles.
  void PlaceDevice(const DeviceID& device, std::string_view zone, std::string_view tags = "",
                   std::string_view profiles = "") {
    rows_db_.Sql(fmt::format(
        "UPDATE devices SET zone = '{}', groups = '{{{}}}', profiles = '{{{}}}' WHERE id = '{}'",
        zone, tags, profiles, device.Text()));
  }
  // A live join code of the org (an hour to run, cap 5 for fleet, else 1);
  // its hash as hex. Lists are text[] bodies.
  std::string SeedCode(const OrgID& org, JoinCodeKind kind, std::string_view zone,
                       std::string_view groups = "", std::string_view profiles = "") {
    std::string hash = HexEncode(RandomBytes(32));
    bool bound = kind == JoinCodeKind::kInfra;
    rows_db_.Sql(fmt::format(
        "INSERT INTO join_codes (hash, org_id, kind, created_by, groups, zone, profiles, cap, "
        "expires_at, bound_kind, bound_name) VALUES ('\\x{}', '{}', '{}', 'user:u1', '{{{}}}', "
        "'{}', '{{{}}}', {}, now() + interval '1 hour', {}, {})",
        hash, org.Text(), kind, groups, zone, profiles, kind == JoinCodeKind::kFleet ? 5 : 1,
        bound ? "'relay'" : "NULL", bound ? "'r1'" : "NULL"));
    return hash;
  }
  // Waits (up to 5 s) until some transaction of the database waits on a
  // lock, as pg_locks shows it; true when one does.
  bool SomeoneBlocked() {
    for (int i = 0; i < 200; ++i) {
      if (rows_db_.Value(
              "SELECT count(*) FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid WHERE NOT "
              "l.granted AND a.datname = current_database()") != "0")
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
  // A NAT resource of the site in the zone; its id.
  std::string SeedNat(const OrgID& org, const std::string& site, std::string_view zone,
                      std::string_view nat_ip, std::string_view profiles = "") {
    std::string id = NewID("nat");
    rows_db_.Sql(fmt::format(
        "INSERT INTO nat_mappings (org_id, id, site_id, family, nat_ip, lan_ip, zone, profiles) "
        "VALUES ('{}', '{}', '{}', 'v4', '{}', '192.168.1.{}', '{}', '{{{}}}')",
        org.Text(), id, site, nat_ip, rows_db_.Serial() % 250 + 1, zone, profiles));
    return id;
  }
  void SetSetting(const OrgID& org, std::string_view key, std::string_view json) {
    rows_db_.Sql(fmt::format(
        "INSERT INTO org_settings (org_id, key, value) VALUES ('{}', '{}', '{}') ON CONFLICT "
        "(org_id, key) DO UPDATE SET value = EXCLUDED.value",
        org.Text(), key, json));
  }

 private:
  store::db::qtest::DatabasePart& rows_db_;
};

// The org fixture with the network policy part and the policy rows part.
class PolicyRowsFixture : public OrgFixture, public NetPolicyRows, public PolicyRows {
 protected:
  PolicyRowsFixture()
      : NetPolicyRows(*this, *this), PolicyRows(static_cast<DatabasePart&>(*this)) {}
  void SetUp() override {
    SetUpWith([this] { SetUpNetPolicy(); });
  }
};

}  // namespace korvel::core::testing
