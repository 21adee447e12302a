// Test support for the issuance operations: a started Service on the real
// envelope backend (swtpm, PostgreSQL), a settable signer clock, and the
// rows the operations read (orgs, CAs, devices, sites, codes), seeded as the
// superuser. Used from the test's own thread only.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/random.h"
#include "base/test_ids.h"
#include "base/timefmt.h"
#include "signer/envelope/testing/envelope_fixture.h"
#include "signer/issue/create_ca.h"

namespace korvel::signer::testing {

// 1 March 2026, 10:00:00.5 UTC: a fraction, so that whole seconds show.
inline Time IssueT0() {
  using namespace std::chrono;
  return Time(sys_days{year{2026} / 3 / 1}) + hours(10) + milliseconds(500);
}

// "ok", or the error's text.
template <class T>
std::string Text(const Result<T>& r) {
  return r ? "ok" : r.error().text();
}

inline IPPrefix P(std::string_view s) {
  auto p = IPPrefix::Parse(s);
  EXPECT_TRUE(p) << s;
  return p ? *p : IPPrefix{};
}

inline std::string SqlTime(Time t) { return "'" + FormatRFC3339Nano(t) + "'"; }
inline std::string SqlBytes(std::span<const uint8_t> b) { return "'\\x" + HexEncode(b) + "'"; }

// A device as seeded: its id, its recorded host key and its identity kid.
struct SeededDevice {
  std::string id;
  Bytes host;
  std::string kid;
};

// The issuance part: a started Service on the envelope backend, a
// settable signer clock and the seeders, over a database part and an
// envelope part.
class IssueRows {
 public:
  IssueRows(store::db::qtest::DatabasePart& db, EnvelopePart& env)
      : issue_db_(db), issue_env_(env) {}

  // After the envelope part's SetUp.
  void SetUpIssue() {
    svc.DB = issue_env_.sharedStore();
    svc.Backend = issue_env_.env;
    svc.Sealer = issue_env_.env;
    svc.Records = issue_env_.records;
    svc.Cfg.ControllerID = "ctl_test";
    svc.Cfg.Now = [this] { return clock; };
    Status st = svc.Start(issue_db_.ctx);
    ASSERT_TRUE(st) << st.error().text();
  }

  // A new org with the handle (a fresh one when empty), its own /48
  // fd00:<n>::/48, and an IPv4 range when v4 is not empty.
  OrgID SeedOrg(std::string handle = "", std::string_view v4 = "") {
    int n = issue_db_.Serial();
    std::string id = fmt::format("org_i{}", n);
    if (handle.empty()) handle = fmt::format("i{}", n);
    issue_db_.Sql(
        fmt::format("INSERT INTO org_handles (org_id, handle) VALUES ('{0}', '{1}');"
                    "INSERT INTO orgs (id, handle, display_name, v6_prefix, v4_prefix) VALUES "
                    "('{0}', '{1}', 'Org {2}', 'fd00:{2:x}::/48', {3});"
                    "INSERT INTO generations (org_id) VALUES ('{0}')",
                    id, handle, n, v4.empty() ? "NULL" : fmt::format("'{}'", v4)));
    return ParsedOrg(id);
  }

  // A CA made by CreateCA and stored as the org's CA row in the state
  // given; its row id.
  std::string SeedCA(const OrgID& org, std::string_view state = "active") {
    auto ca = CreateCA(svc, issue_db_.ctx, {.org = org});
    EXPECT_TRUE(ca) << ca.error().text();
    if (!ca) return "";
    std::string id = fmt::format("ca_i{}", issue_db_.Serial());
    std::string nets;
    for (const IPPrefix& p : ca->networks) nets += (nets.empty() ? "'" : ",'") + p.String() + "'";
    issue_db_.Sql(fmt::format(
        "INSERT INTO cas (id, org_id, ca_sha, networks, not_before, not_after, pem, state, "
        "signer_key_ref) VALUES ('{}', '{}', '{}', ARRAY[{}]::cidr[], {}, {}, '{}', '{}', '{}')",
        id, org, ca->ca_sha, nets, SqlTime(ca->not_before), SqlTime(ca->not_after), ca->pem, state,
        ca->key_ref));
    return id;
  }

  // A device of the org at address <org /48>::<n>, seen an hour ago, with a
  // fresh host key; extra is SQL "col = value" assignments applied after.
  SeededDevice SeedDevice(const OrgID& org, std::string_view kind, std::string_view name,
                          std::string_view extra = "") {
    SeededDevice d{.id = fmt::format("dev_{:026d}", issue_db_.Serial()), .host = RandomBytes(32)};
    d.kid = issue_db_.NewKey();
    std::string v6 = issue_db_.Value(
        fmt::format("SELECT host(set_masklen(v6_prefix, 128) + {}) FROM orgs WHERE id = '{}'",
                    issue_db_.Serial(), org));
    issue_db_.Sql(fmt::format(
        "INSERT INTO devices (id, org_id, kid, kind, name, status, v6_addr, host_pub, last_seen, "
        "created_at) VALUES ('{}', '{}', '{}', '{}', '{}', 'active', '{}', {}, {}, {})",
        d.id, org, d.kid, kind, name, v6, SqlBytes(d.host), SqlTime(clock - std::chrono::hours(1)),
        SqlTime(clock - std::chrono::hours(2))));
    if (!extra.empty())
      issue_db_.Sql(fmt::format("UPDATE devices SET {} WHERE id = '{}'", extra, d.id));
    return d;
  }

  // A join code row (hash: 32 random bytes) with the given SQL columns and
  // values; its hash.
  Bytes SeedCode(const OrgID& org, std::string_view cols, std::string_view vals) {
    Bytes hash = RandomBytes(32);
    issue_db_.Sql(fmt::format(
        "INSERT INTO join_codes (hash, org_id, expires_at, {}) VALUES ({}, '{}', {}, {})", cols,
        SqlBytes(hash), org, SqlTime(clock + std::chrono::hours(24)), vals));
    return hash;
  }

  std::string Count(std::string_view table, const OrgID& org, std::string_view where = "") {
    return issue_db_.Value(fmt::format("SELECT count(*) FROM {} WHERE org_id = '{}'{}{}", table,
                                       org, where.empty() ? "" : " AND ", where));
  }

  void Retire(const OrgID& org, std::string_view state) {
    issue_db_.Sql(fmt::format(
        "INSERT INTO signer_org_retire (org_id, deletion_id, class, proof, state, requested_at) "
        "VALUES ('{0}', 'del_1', 'owner', 'p', '{1}', now()) ON CONFLICT (org_id) DO UPDATE SET "
        "state = EXCLUDED.state",
        org, state));
  }

  Time clock = IssueT0();
  Service svc;

 private:
  store::db::qtest::DatabasePart& issue_db_;
  EnvelopePart& issue_env_;
};

// The envelope fixture with the issuance part.
class IssueFixture : public EnvelopeFixture, public IssueRows {
 protected:
  IssueFixture() : IssueRows(*this, *this) {}
  void SetUp() override {
    SetUpWith([this] { SetUpIssue(); });
  }
};

}  // namespace korvel::signer::testing
