// What the query tests of every group share: DatabasePart, the database
// part of a test world (the suite's fresh migrated database, stores of the
// control and signer roles whose runners set the row-security scope, a
// superuser connection for seeding rows the statements under test do not
// make, and fresh org, person and key ids); QueryFixture, the fixture made
// of that part alone; and small helpers: the SQLSTATE and constraint of a
// refusal, the no-rows test, printable error texts, and fixed times and
// hashes. Header-only; used from a test's own thread.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "store/conn.h"
#include "store/db/statement.h"
#include "store/store.h"
#include "store/testing/fixture.h"

namespace korvel::store::db::qtest {

// The result's error alone, for code that compares statuses.
template <class T>
Status StatusOf(const Result<T>& r) {
  return r ? Status() : Status(Fail(r.error()));
}

// The SQLSTATE of a server refusal: "" for success, "client" for an error
// that did not come from the server.
inline std::string SqlState(const Status& st) {
  if (st) return "";
  const PgError* pg = As<PgError>(st.error());
  return pg ? pg->sqlstate : "client";
}
template <class T>
std::string SqlState(const Result<T>& r) {
  return SqlState(StatusOf(r));
}

// The constraint a server refusal names ("" when none).
inline std::string Constraint(const Status& st) {
  const PgError* pg = st ? nullptr : As<PgError>(st.error());
  return pg ? pg->constraint : "";
}

// True iff the result is the client's no-rows error.
template <class T>
bool NoRows(const Result<T>& r) {
  return !r && Is(r.error(), kErrNoRows);
}

// "ok", or the error's text, for messages of failed expectations.
inline std::string Text(const Status& st) { return st ? "ok" : st.error().text(); }
template <class T>
std::string Text(const Result<T>& r) {
  return r ? "ok" : r.error().text();
}

// A time from its RFC 3339 text; a bad text fails the test.
inline Time At(std::string_view rfc3339) {
  Result<Time> t = ParseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? *t : Time{};
}

// A 32-byte value filled with one byte, for hashes.
inline Bytes Hash32(uint8_t b) { return Bytes(32, b); }

// A key id of the form the tables check: "k" + 26 of [a-z2-7]; n picks the
// last characters.
inline std::string Kid(int n) {
  static constexpr std::string_view kAlpha = "abcdefghijklmnopqrstuvwxyz234567";
  std::string s(26, 'a');
  for (int i = 25; i >= 0 && n > 0; --i, n /= 32) s[i] = kAlpha[n % 32];
  return "k" + s;
}

using TxQueryFunc = std::function<void(Tx&)>;

// A fixture holds it as a base beside ::testing::Test, with the other parts
// it picks (an org, people), so its tests reach the helpers by bare name;
// the fixture's SetUp calls each part's in order.
class DatabasePart {
 public:
  // Ends what parts keep for the whole suite (AtSuiteEnd) and drops the
  // suite's database: a fixture's TearDownTestSuite.
  static void DropSuiteDatabase() {
    for (auto& end : suite_ends_) end();
    suite_ends_.clear();
    store::testing::SuiteDatabase::Drop();
  }
  // Runs end at the suite's end, before its database goes: for a part that
  // keeps something for the whole suite (a signer on the suite's database).
  static void AtSuiteEnd(std::function<void()> end) { suite_ends_.push_back(std::move(end)); }
  // Opens the suite's database and the connections; skips or fails the
  // test as the database does.
  void SetUpDatabase() {
    suite_database.Open();
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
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
  void TearDownDatabase() {
    if (control_) control_->Close();
    if (signer_) signer_->Close();
  }

  // Runs fn inside one committed transaction of the control role scoped to
  // `org`; fn may use the gtest ASSERT macros.
  void InOrg(std::string_view org, const TxQueryFunc& fn) { Expect(*control_, org, fn); }
  // The same as the signer role.
  void SignerInOrg(std::string_view org, const TxQueryFunc& fn) { Expect(*signer_, org, fn); }
  void InInstance(const TxQueryFunc& fn) { InInstance(*control_, fn); }
  void InInstance(const Store& s, const TxQueryFunc& fn) { Expect(s, &Store::InInstance, fn); }
  void Unscoped(const TxQueryFunc& fn) { Unscoped(*control_, fn); }
  void Unscoped(const Store& s, const TxQueryFunc& fn) { Expect(s, &Store::Unscoped, fn); }
  // One statement's status in a control transaction of its own, rolled
  // back: for refused writes, which abort the transaction they run in.
  Status TryInOrg(std::string_view org, const std::function<Status(Tx&)>& fn) {
    Status result;
    Status st = control_->InOrg(ctx, org, [&](Tx& tx) {
      result = fn(tx);
      return Status(Fail(kRollback));
    });
    EXPECT_TRUE(!st && Is(st.error(), kRollback)) << Text(st);
    return result;
  }
  // Runs fn in a control transaction scoped to `org` that commits when fn
  // succeeds and rolls back when it fails; returns fn's status.
  Status AttemptInOrg(std::string_view org, const std::function<Status(Tx&)>& fn) {
    Status result;
    Status st = control_->InOrg(ctx, org, [&](Tx& tx) {
      result = fn(tx);
      return result ? Status() : Status(Fail(kRollback));
    });
    EXPECT_TRUE(st || Is(st.error(), kRollback)) << Text(st);
    return result;
  }

  // The transaction's own start time, as the statements' now() sees it.
  static Time TxNow(DBTX& tx) {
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
    std::string id = fmt::format("org_q{}", n);
    Sql(
        fmt::format("INSERT INTO org_handles (org_id, handle) VALUES ('{0}', 'q{1}');"
                    "INSERT INTO orgs (id, handle, display_name, v6_prefix) VALUES "
                    "('{0}', 'q{1}', 'Org {1}', 'fd00:{1:x}::/48');"
                    "INSERT INTO generations (org_id) VALUES ('{0}')",
                    id, n));
    return id;
  }
  // A new person of this instance (home org as given, none when empty).
  std::string NewUser(std::string_view home_org = "") {
    int n = Serial();
    std::string id = fmt::format("usr_q{}", n);
    std::string home = home_org.empty() ? "NULL" : fmt::format("'{}'", home_org);
    Sql(fmt::format(
        "INSERT INTO users (id, display_name, ident, home_org) VALUES ('{}', 'P{}', 'p{}', {})", id,
        n, n, home));
    return id;
  }
  // A new identity key; its kid.
  std::string NewKey() {
    std::string kid = Kid(Serial());
    Sql(fmt::format("INSERT INTO identity_keys (kid, alg, pub) VALUES ('{}', 'ed25519', '\\x01')",
                    kid));
    return kid;
  }
  // A fresh number, unique within the test process.
  static int Serial() { return ++serial_; }

  const store::testing::TestDatabase& db() const { return suite_database.db(); }

  store::testing::SuiteDatabase suite_database;
  Context ctx = Context::Background();
  std::unique_ptr<Conn> admin_;
  std::optional<Store> control_;
  std::optional<Store> signer_;

 private:
  // Runs fn in one transaction of the runner and fails the test on its error.
  void Expect(const Store& s, Status (Store::*runner)(const Context&, const TxFunc&) const,
              const TxQueryFunc& fn) {
    Status st = (s.*runner)(ctx, [&](Tx& tx) {
      fn(tx);
      return Status();
    });
    ASSERT_TRUE(st) << st.error().text();
  }
  void Expect(const Store& s, std::string_view org, const TxQueryFunc& fn) {
    Status st = s.InOrg(ctx, org, [&](Tx& tx) {
      fn(tx);
      return Status();
    });
    ASSERT_TRUE(st) << st.error().text();
  }
  static inline const Error kRollback = NewError("qtest: roll back");
  static inline int serial_ = 0;
  static inline std::vector<std::function<void()>> suite_ends_;
};

// The fixture of the query tests: the database part alone.
class QueryFixture : public ::testing::Test, public DatabasePart {
 protected:
  static void TearDownTestSuite() { DropSuiteDatabase(); }
  void SetUp() override { SetUpDatabase(); }
  void TearDown() override { TearDownDatabase(); }
};

}  // namespace korvel::store::db::qtest
