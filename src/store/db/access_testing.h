// Test support for the access group's query tests: a fresh migrated
// database per suite, stores of the control and signer roles whose runners
// set the row-security scope, a superuser connection for seeding rows the
// tested role may not write, and fresh org, person and key names per test.
// Used from the test's own thread only.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "store/conn.h"
#include "store/db/queries.h"
#include "store/db/query_testing.h"
#include "store/store.h"
#include "store/testing/fixture.h"

namespace korvel::store::db::testing {

using qtest::At;
using qtest::SqlState;

// "ok", or the error's text, for messages of failed expectations.
template <class R>
std::string ErrText(const R& r) {
  return qtest::Text(r);
}

using QueryFunc = std::function<Status(Queries&)>;

class QueryTest : public store::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto admin = Conn::Connect(ctx, db().admin_url);
    ASSERT_TRUE(admin) << admin.error().text();
    admin_ = std::move(*admin);
    auto control = Store::Open(ctx, db().control_url);
    ASSERT_TRUE(control) << control.error().text();
    control_.emplace(std::move(*control));
    auto signer = Store::Open(ctx, db().signer_url);
    ASSERT_TRUE(signer) << signer.error().text();
    signer_.emplace(std::move(*signer));
  }
  void TearDown() override {
    if (control_) control_->Close();
    if (signer_) signer_->Close();
  }

  // Runs fn on the queries of an org-scoped transaction of the control
  // role (of the signer role with `signer`).
  Status InOrg(std::string_view org, const QueryFunc& fn, bool signer = false) {
    return (signer ? *signer_ : *control_).InOrg(ctx, org, [&](Tx& tx) {
      Queries q(tx);
      return fn(q);
    });
  }
  Status Unscoped(const QueryFunc& fn) {
    return control_->Unscoped(ctx, [&](Tx& tx) {
      Queries q(tx);
      return fn(q);
    });
  }
  Status InInstance(const QueryFunc& fn) {
    return control_->InInstance(ctx, [&](Tx& tx) {
      Queries q(tx);
      return fn(q);
    });
  }

  // A connection of the control role outside the store's runners, for
  // tests that hold two transactions open at once; scoped to `org` for the
  // whole session when one is given.
  std::unique_ptr<Conn> ControlConn(std::string_view org = "") {
    auto conn = Conn::Connect(ctx, db().control_url);
    EXPECT_TRUE(conn) << ErrText(conn);
    if (!conn) return nullptr;
    if (!org.empty()) {
      auto set = (*conn)->Exec(ctx, "SELECT set_config('app.org_id', $1, false)", Args(org));
      EXPECT_TRUE(set) << ErrText(set);
    }
    return std::move(*conn);
  }

  // Runs seeding SQL as the superuser (row security does not apply).
  void Sql(std::string_view sql) {
    Status st = admin_->ExecSimple(ctx, sql);
    ASSERT_TRUE(st) << st.error().text() << "\n" << sql;
  }
  // The value of a one-column query as text; "<null>" for NULL or no row.
  std::string Value(std::string_view sql) {
    Result<Rows> rows = admin_->Query(ctx, "SELECT (" + std::string(sql) + ")::text");
    EXPECT_TRUE(rows) << (rows ? "" : rows.error().text()) << "\n" << sql;
    if (!rows || !rows->Next()) return "<error>";
    std::optional<std::string> v;
    Status st = rows->Scan(&v);
    EXPECT_TRUE(st) << (st ? "" : st.error().text());
    return v.value_or("<null>");
  }

  // A new org with its handle and prefix.
  std::string NewOrg() {
    int n = ++serial_;
    std::string id = fmt::format("org_t{}", n);
    Sql(
        fmt::format("INSERT INTO org_handles (org_id, handle) VALUES ('{0}', 'h{1}');"
                    "INSERT INTO orgs (id, handle, display_name, v6_prefix) VALUES "
                    "('{0}', 'h{1}', 'Org {1}', 'fd00:{1:x}::/48')",
                    id, n));
    return id;
  }
  // A new person of this instance (home org as given, none when empty).
  std::string NewUser(std::string_view home_org = "") {
    int n = ++serial_;
    std::string id = fmt::format("usr_t{}", n);
    std::string home = home_org.empty() ? "NULL" : fmt::format("'{}'", home_org);
    Sql(fmt::format(
        "INSERT INTO users (id, display_name, ident, home_org) VALUES ('{}', 'P{}', 'p{}', {})", id,
        n, n, home));
    return id;
  }
  // A new identity key id with its row.
  std::string NewKid() {
    int n = ++serial_;
    std::string kid = "k";
    for (int i = 0; i < 26; ++i) {
      kid += static_cast<char>('a' + n % 26);
      n /= 26;
    }
    Sql(fmt::format("INSERT INTO identity_keys (kid, alg, pub) VALUES ('{}', 'ed25519', '\\x01')",
                    kid));
    return kid;
  }

  Context ctx = Context::Background();
  std::unique_ptr<Conn> admin_;
  std::optional<Store> control_;
  std::optional<Store> signer_;

 private:
  static inline int serial_ = 0;
};

}  // namespace korvel::store::db::testing
