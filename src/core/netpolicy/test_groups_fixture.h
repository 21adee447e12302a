// Test-only: the policy fixture with helpers that seed, by SQL, the rows
// that name tags (tag rows, join codes, rules, grants, egress rows,
// certificates). The suite's tests share the database, so every helper
// makes fresh ids. Used from a test's own thread.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/ids.h"
#include "base/random.h"
#include "core/netpolicy/test_netpolicy_fixture.h"

namespace korvel::core::testing {

// A text[] literal of SQL for the names.
inline std::string TextArray(const std::vector<std::string>& names) {
  if (names.empty()) return "'{}'::text[]";
  std::string out = "ARRAY[";
  for (size_t i = 0; i < names.size(); ++i) {
    std::string n;
    for (char ch : names[i]) n += ch == '\'' ? std::string("''") : std::string(1, ch);
    out += fmt::format("{}'{}'", i ? "," : "", n);
  }
  return out + "]::text[]";
}

// The groups part: seeders of groups, tags and settings, over the org and network
// policy parts.
class GroupsPart {
 public:
  GroupsPart(store::db::qtest::DatabasePart& db, OrgPart& org) : x_db_(db), x_org_(org) {}

  void SeedGroup(const OrgID& org, std::string_view name, bool techs = false, bool legacy = false) {
    x_db_.Sql(
        fmt::format("INSERT INTO groups (org_id, name, techs_may_apply, legacy, created_by) VALUES "
                    "('{}', '{}', {}, {}, 'operator:local')",
                    org.Text(), name, techs, legacy));
  }
  // n rows named prefix-001 ... of the org.
  void SeedGroups(const OrgID& org, std::string_view prefix, int n) {
    x_db_.Sql(fmt::format(
        "INSERT INTO groups (org_id, name, created_by) SELECT '{}', '{}-' || lpad(i::text, 3, "
        "'0'), 'operator:local' FROM generate_series(1, {}) i",
        org.Text(), prefix, n));
  }
  void SetDeviceTags(const DeviceID& device, const std::vector<std::string>& tags) {
    x_db_.Sql(fmt::format("UPDATE devices SET groups = {} WHERE id = '{}'", TextArray(tags),
                          device.Text()));
  }
  // A fleet code; `expires` is an SQL time expression.
  void SeedCode(const OrgID& org, const std::vector<std::string>& tags, int cap = 5, int used = 0,
                bool revoked = false, std::string_view expires = "now() + interval '1 day'") {
    x_db_.Sql(fmt::format(
        "INSERT INTO join_codes (hash, org_id, kind, created_by, groups, cap, used, expires_at, "
        "revoked) VALUES ('\\x{}', '{}', 'fleet', 'user:u1', {}, {}, {}, {}, {})",
        HexEncode(RandomBytes(32)), org.Text(), TextArray(tags), cap, used, expires, revoked));
  }
  // A rule; selector is the to_selector JSON, empty for none.
  void SeedRule(const OrgID& org, std::string_view id, const std::vector<std::string>& from,
                std::string_view selector = "") {
    std::string sel = selector.empty() ? "NULL" : fmt::format("'{}'", selector);
    x_db_.Sql(fmt::format(
        "INSERT INTO firewall_rules (org_id, id, direction, ports, proto, from_groups, "
        "to_selector, source) VALUES ('{}', '{}', 'inbound', '443', 'tcp', {}, {}, 'admin')",
        org.Text(), id, TextArray(from), sel));
  }
  // A grant of the org with the partner org_partner; role "grantor"
  // (served) or "grantee" (received). Grants made later are newer.
  std::string SeedGrant(const OrgID& org, std::string_view role, GrantState state,
                        std::string_view resources, const std::vector<std::string>& grantee_groups,
                        const std::vector<std::string>& use_groups = {}) {
    std::string id = NewID("grt");
    const std::string partner = "org_partner";
    bool served = role == "grantor";
    x_db_.Sql(fmt::format(
        "INSERT INTO grants (id, org_id, grantor_org, grantee_org, resources, grantee_groups, "
        "use_groups, not_after, seq, state, offer, my_role, created_at) VALUES ('{}', '{}', "
        "'{}', '{}', '{}', {}, {}, now() + interval '30 days', 1, '{}', '\\x00', '{}', "
        "clock_timestamp())",
        id, org.Text(), served ? org.Text() : partner, served ? partner : org.Text(), resources,
        TextArray(grantee_groups), TextArray(use_groups), state, role));
    return id;
  }
  void SeedEgress(const OrgID& org, std::string_view name, std::string_view status,
                  std::string_view scope) {
    x_db_.Sql(fmt::format(
        "INSERT INTO egress_rows (org_id, name, status, device_scope) VALUES ('{}', '{}', '{}', "
        "'{}')",
        org.Text(), name, status, scope));
  }
  // A certificate of the device expiring `days` from now.
  void SeedCert(const OrgID& org, const DeviceID& device, const std::vector<std::string>& tags,
                int days, std::string_view state = "live") {
    if (ca_.empty() || ca_org_ != org) {
      ca_ = x_org_.SeedCA(org, "active", "");
      ca_org_ = org;
    }
    x_db_.Sql(fmt::format(
        "INSERT INTO issued_certs (fp, org_id, ca_id, device_id, subject_kind, host_pub, "
        "networks, groups, not_before, not_after, issuance_path, state, pem) VALUES ('{}', "
        "'{}', '{}', '{}', 'endpoint', '\\x01', '{{}}', {}, now(), now() + interval '{} days', "
        "'checkin', '{}', 'pem')",
        HexEncode(RandomBytes(32)), org.Text(), ca_, device.Text(), TextArray(tags), days, state));
  }
  std::string Setting(const OrgID& org, std::string_view key) {
    return x_db_.Value(
        fmt::format("SELECT value::text FROM org_settings WHERE org_id = '{}' AND key = '{}'",
                    org.Text(), key));
  }

 private:
  std::string ca_;
  std::optional<OrgID> ca_org_;

 private:
  store::db::qtest::DatabasePart& x_db_;
  OrgPart& x_org_;
};

// The org fixture with the network policy and groups parts.
class GroupsFixture : public OrgFixture, public NetPolicyRows, public GroupsPart {
 protected:
  GroupsFixture() : NetPolicyRows(*this, *this), GroupsPart(*this, *this) {}
  void SetUp() override {
    SetUpWith([this] { SetUpNetPolicy(); });
  }
};

}  // namespace korvel::core::testing
