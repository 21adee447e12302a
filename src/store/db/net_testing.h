// Test support for the net group's query tests: a fresh migrated database
// per suite, stores of the control and signer roles whose runners set the
// row-security scope, a superuser connection for seeding rows the
// statements under test do not make, and fresh org, key and device ids per
// test. Used from the test's own thread only.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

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

namespace korvel::store::db::nettest {

using qtest::At;
using qtest::Constraint;
using qtest::Hash32;
using qtest::NoRows;
using qtest::SqlState;
using qtest::StatusOf;
using qtest::Text;

// A 64-character lower-case hex fingerprint made of one digit.
inline std::string Fp(char c) { return std::string(64, c); }

// Ids of the forms the tables check: a key id "k" + 26 of [a-z2-7], a
// device id "dev_" + 26 of [0-9A-Z]; n picks the last characters.
inline std::string Kid(int n) {
  static constexpr std::string_view kAlpha = "abcdefghijklmnopqrstuvwxyz234567";
  std::string s(26, 'a');
  for (int i = 25; i >= 0 && n > 0; --i, n /= 32) s[i] = kAlpha[n % 32];
  return "k" + s;
}
inline std::string DevID(int n) { return fmt::format("dev_{:026d}", n); }

inline IPAddr Addr(std::string_view s) {
  auto a = IPAddr::Parse(s);
  EXPECT_TRUE(a) << s;
  return a ? *a : IPAddr{};
}
inline IPPrefix Prefix(std::string_view s) {
  auto p = IPPrefix::Parse(s);
  EXPECT_TRUE(p) << s;
  return p ? *p : IPPrefix{};
}

using TxQueryFunc = std::function<void(Tx&, Queries&)>;

class NetQueryTest : public store::testing::DatabaseTest {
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

  // Runs fn inside one committed transaction of the control role scoped to
  // `org`; fn may use the gtest ASSERT macros.
  void InOrg(std::string_view org, const TxQueryFunc& fn) { Run(*control_, org, fn); }
  // The same as the signer role.
  void SignerInOrg(std::string_view org, const TxQueryFunc& fn) { Run(*signer_, org, fn); }
  void InInstance(const Store& s, const TxQueryFunc& fn) {
    Status st = s.InInstance(ctx, [&](Tx& tx) {
      Queries q(tx);
      fn(tx, q);
      return Status();
    });
    ASSERT_TRUE(st) << st.error().text();
  }
  void Unscoped(const Store& s, const TxQueryFunc& fn) {
    Status st = s.Unscoped(ctx, [&](Tx& tx) {
      Queries q(tx);
      fn(tx, q);
      return Status();
    });
    ASSERT_TRUE(st) << st.error().text();
  }
  // One statement's status in a control transaction of its own, rolled
  // back: for refused writes, which abort the transaction they run in.
  Status TryInOrg(std::string_view org, const std::function<Status(Tx&, Queries&)>& fn) {
    Status result;
    Status st = control_->InOrg(ctx, org, [&](Tx& tx) {
      Queries q(tx);
      result = fn(tx, q);
      return Status(Fail(kRollback));
    });
    EXPECT_TRUE(!st && Is(st.error(), kRollback)) << Text(st);
    return result;
  }

  // Runs fn in a control transaction scoped to `org` that commits when fn
  // succeeds and rolls back when it fails; returns fn's status.
  Status AttemptInOrg(std::string_view org, const std::function<Status(Tx&, Queries&)>& fn) {
    Status result;
    Status st = control_->InOrg(ctx, org, [&](Tx& tx) {
      Queries q(tx);
      result = fn(tx, q);
      return result ? Status() : Status(Fail(kRollback));
    });
    EXPECT_TRUE(st || Is(st.error(), kRollback)) << Text(st);
    return result;
  }

  // The transaction's own start time, as the statements' now() sees it.
  static Time TxNow(Tx& tx) {
    Time t{};
    Status st = tx.QueryRow(Context::Background(), "SELECT now()").Scan(&t);
    EXPECT_TRUE(st) << Text(st);
    return t;
  }

  // Runs seeding SQL as the superuser (row security does not apply).
  void Sql(std::string_view sql) {
    Status st = admin_->ExecSimple(ctx, sql);
    ASSERT_TRUE(st) << st.error().text() << "\n" << sql;
  }
  // The first column of the first row as text; "<null>" or "<none>".
  std::string Value(std::string_view sql) {
    Result<Rows> rows = admin_->Query(ctx, "SELECT (" + std::string(sql) + ")::text");
    EXPECT_TRUE(rows) << Text(rows) << "\n" << sql;
    if (!rows || !rows->Next()) return "<none>";
    std::optional<std::string> v;
    Status st = rows->Scan(&v);
    EXPECT_TRUE(st) << Text(st);
    return v.value_or("<null>");
  }

  // A new org with its handle, a /48 of its own and a generation row.
  std::string NewOrg() {
    int n = Serial();
    std::string id = fmt::format("org_n{}", n);
    Sql(
        fmt::format("INSERT INTO org_handles (org_id, handle) VALUES ('{0}', 'net{1}');"
                    "INSERT INTO orgs (id, handle, display_name, v6_prefix) VALUES "
                    "('{0}', 'net{1}', 'Org {1}', 'fd00:{1:x}::/48');"
                    "INSERT INTO generations (org_id) VALUES ('{0}')",
                    id, n));
    return id;
  }
  // A new identity key; its kid.
  std::string NewKey() {
    std::string kid = Kid(Serial());
    Sql(fmt::format("INSERT INTO identity_keys (kid, alg, pub) VALUES ('{}', 'ed25519', '\\x01')",
                    kid));
    return kid;
  }
  // A new device of the org with its own key; extra is SQL "col = value"
  // assignments applied after the insert. Returns its id.
  std::string NewDevice(const std::string& org, std::string_view name = "dev",
                        std::string_view extra = "") {
    std::string kid = NewKey();
    std::string id = DevID(Serial());
    Sql(fmt::format(
        "INSERT INTO devices (id, org_id, kid, kind, name, status, v6_addr, host_pub) VALUES "
        "('{}', '{}', '{}', 'endpoint', '{}', 'active', 'fd00::{:x}', '\\x01')",
        id, org, kid, name, Serial()));
    if (!extra.empty()) Sql(fmt::format("UPDATE devices SET {} WHERE id = '{}'", extra, id));
    return id;
  }
  // A fresh number, unique within the test process.
  static int Serial() { return ++serial_; }

  Context ctx = Context::Background();
  std::unique_ptr<Conn> admin_;
  std::optional<Store> control_;
  std::optional<Store> signer_;

 private:
  void Run(const Store& s, std::string_view org, const TxQueryFunc& fn) {
    Status st = s.InOrg(ctx, org, [&](Tx& tx) {
      Queries q(tx);
      fn(tx, q);
      return Status();
    });
    ASSERT_TRUE(st) << st.error().text();
  }
  static inline const Error kRollback = NewError("nettest: roll back");
  static inline int serial_ = 0;
};

}  // namespace korvel::store::db::nettest
