// Test-only: the org part of a test world, a Core on the suite's database
// (no signer unless a test gives one), with helpers that seed orgs, devices and CAs as rows. The
// suite's tests share the database, so every helper makes fresh ids. Used from a test's own thread.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "base/ids.h"
#include "base/random.h"
#include "base/test_ids.h"
#include "core/core.h"
#include "store/db/query_testing.h"
#include "store/store.h"

namespace korvel::core::testing {

// An error's text, or "ok".
inline std::string Err(const Status& st) { return st ? "ok" : st.error().text(); }
template <class T>
std::string Err(const Result<T>& r) {
  return r ? "ok" : r.error().text();
}

// One call of a recording Notify hook.
struct Notice {
  std::string org, kind, msg;
};

// The org part: the core and the seeding helpers, over a database part.
class OrgPart {
 public:
  explicit OrgPart(store::db::qtest::DatabasePart& db) : org_db_(db) {}

  // Opens the core's store and writes the instance row.
  void SetUpOrg() {
    auto s = store::Store::Open(org_db_.ctx, org_db_.db().control_url);
    ASSERT_TRUE(s) << s.error().text();
    core.DB = std::make_shared<store::Store>(std::move(*s));
    core.ControllerID = "ctl_test1";
    core.URLs = {"https://control.example"};
    // A serving control always has its instance row (Init upserts it); the
    // checks that read it take a missing row as a failed read.
    org_db_.Sql("INSERT INTO instance (controller_id) VALUES ('ctl_test1') ON CONFLICT DO NOTHING");
  }
  void TearDownOrg() {
    if (core.DB) core.DB->Close();
  }

  // An org row with its handle and generation; v4 and status as given.
  OrgID SeedOrg(std::string_view v4 = "", std::string_view status = "active") {
    int n = org_db_.Serial();
    std::string id = fmt::format("org_s{}", n);
    std::string v4sql = v4.empty() ? "NULL" : fmt::format("'{}'", v4);
    org_db_.Sql(fmt::format(
        "INSERT INTO org_handles (org_id, handle) VALUES ('{0}', 's{1}');"
        "INSERT INTO orgs (id, handle, display_name, v6_prefix, v4_prefix, status) VALUES "
        "('{0}', 's{1}', 'Org {1}', 'fd00:{1:x}::/48', {2}, '{3}');"
        "INSERT INTO generations (org_id) VALUES ('{0}')",
        id, n, v4sql, status));
    return ParsedOrg(id);
  }
  std::string HandleOf(const OrgID& org) {
    return org_db_.Value(fmt::format("SELECT handle FROM orgs WHERE id = '{}'", org.Text()));
  }
  // A device of the org; v4 empty leaves it without an IPv4 address.
  std::string SeedDevice(const OrgID& org, std::string_view name,
                         std::string_view kind = "endpoint", std::string_view v4 = "") {
    std::string id = NewID("dev");
    std::string kid = org_db_.NewKey();
    std::string v4sql = v4.empty() ? "NULL" : fmt::format("'{}'", v4);
    org_db_.Sql(fmt::format(
        "INSERT INTO devices (id, org_id, kid, kind, name, status, v6_addr, v4_addr, host_pub) "
        "VALUES ('{}', '{}', '{}', '{}', '{}', 'active', 'fd00::{:x}', {}, '\\x01')",
        id, org.Text(), kid, kind, name, org_db_.Serial(), v4sql));
    return id;
  }
  // A CA of the org in a state, carrying the networks (a cidr[] literal body).
  std::string SeedCA(const OrgID& org, std::string_view state, std::string_view networks) {
    std::string id = NewID("ca");
    org_db_.Sql(fmt::format(
        "INSERT INTO cas (id, org_id, ca_sha, networks, not_before, not_after, pem, state, "
        "signer_key_ref) VALUES ('{}', '{}', '{}', '{{{}}}', now(), now() + interval '1 day', "
        "'pem', '{}', 'ref')",
        id, org.Text(), HexEncode(RandomBytes(32)), networks, state));
    return id;
  }
  int64_t Count(const std::string& sql) {
    return std::stoll(org_db_.Value("SELECT count(*) " + sql));
  }
  int64_t AuditLines(const OrgID& org) {
    return Count(fmt::format("FROM audit WHERE org_id = '{}'", org.Text()));
  }
  std::string LastAudit(const OrgID& org, std::string_view what = "verb || ' ' || detail::text") {
    return org_db_.Value(fmt::format(
        "SELECT {} FROM audit WHERE org_id = '{}' ORDER BY id DESC LIMIT 1", what, org.Text()));
  }
  int64_t Gen(const OrgID& org) {
    return std::stoll(
        org_db_.Value(fmt::format("SELECT gen FROM generations WHERE org_id = '{}'", org.Text())));
  }

  Core core;

 private:
  store::db::qtest::DatabasePart& org_db_;
};

// The fixture of a Core on the suite's database: the database and org parts.
class OrgFixture : public ::testing::Test, public store::db::qtest::DatabasePart, public OrgPart {
 protected:
  OrgFixture() : OrgPart(static_cast<DatabasePart&>(*this)) {}
  static void TearDownTestSuite() { DropSuiteDatabase(); }
  void SetUp() override {
    SetUpDatabase();
    if (IsSkipped() || HasFatalFailure()) return;
    SetUpOrg();
  }
  void TearDown() override {
    TearDownOrg();
    TearDownDatabase();
  }
  // A fixture's SetUp with parts over this one: this fixture's, then each
  // part's step in order, stopping at a fatal failure.
  template <class... Step>
  void SetUpWith(const Step&... steps) {
    OrgFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    (void)((steps(), !HasFatalFailure()) && ...);
  }
};

}  // namespace korvel::core::testing
