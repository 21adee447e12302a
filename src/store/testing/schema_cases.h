// What the schema's own tests (src/store/schema_*_test.cc) share: a fixture
// that gives each test a fresh database copied from the migrated template
// (seeded unless told not to), transactions as one runtime role in one
// row-security scope, a table of statements with the refusal each must
// meet (Case, ExpectCase), and the privilege lists of the grant tables
// (ParsePrivileges, ShowPrivileges). Header-only; used from a test's own
// thread.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "store/conn.h"
#include "store/testing/fixture.h"
#include "store/value.h"

namespace korvel::store::testing {

// The runtime roles; kSuper is the cluster's superuser (no row security).
inline constexpr const char* kSuper = "";
inline constexpr const char* kControl = "korvel_control";
inline constexpr const char* kSigner = "korvel_signer";
inline constexpr const char* kRo = "korvel_ro";
inline constexpr const char* kPurge = "korvel_purge";

inline std::string ErrText(const Status& st) { return st ? std::string("ok") : st.error().text(); }

// The row-security scope of a test transaction.
struct Scope {
  std::optional<std::string> org;       // app.org_id; absent leaves it unset
  std::optional<std::string> instance;  // app.instance; absent leaves it unset
};
inline Scope Org(std::string org) { return {std::move(org), std::nullopt}; }
inline Scope Instance(std::string value = "on") { return {std::nullopt, std::move(value)}; }
inline Scope None() { return {}; }

// A statement and what it must do: succeed (empty sqlstate), or fail with
// the SQLSTATE and, where given, the constraint name and the exact message.
struct Case {
  const char* name;
  std::string_view role;
  Scope scope;
  std::string sql;
  const char* sqlstate;
  const char* constraint;
  const char* message;
};

inline void ExpectCase(const Case& c, const Status& st) {
  SCOPED_TRACE(c.name);
  if (*c.sqlstate == '\0') {
    EXPECT_TRUE(st) << c.sql << "\n" << ErrText(st);
    return;
  }
  ASSERT_FALSE(st) << "accepted: " << c.sql;
  const PgError* pg = As<PgError>(st.error());
  ASSERT_NE(pg, nullptr) << ErrText(st);
  EXPECT_EQ(pg->sqlstate, c.sqlstate) << pg->message;
  if (*c.constraint != '\0') {
    EXPECT_EQ(pg->constraint, c.constraint) << pg->message;
  }
  if (*c.message != '\0') {
    EXPECT_EQ(pg->message, c.message);
  }
}

// A role's privileges on one table: whole-table ones ("SELECT", ...) and,
// per privilege, the columns it is held on alone.
struct Privileges {
  std::set<std::string> table;
  std::map<std::string, std::set<std::string>> columns;
  bool operator==(const Privileges&) const = default;
};

// Parses a grant table's tokens: S, I, U, D for the whole table; S(a,b)
// and U(a,b) for those columns only; "-" for nothing.
inline Privileges ParsePrivileges(std::string_view spec) {
  static const std::map<char, std::string> kNames = {
      {'S', "SELECT"}, {'I', "INSERT"}, {'U', "UPDATE"}, {'D', "DELETE"}};
  Privileges p;
  std::istringstream in{std::string(spec)};
  for (std::string tok; in >> tok;) {
    if (tok == "-") continue;
    const std::string& priv = kNames.at(tok[0]);
    if (tok.size() == 1) {
      p.table.insert(priv);
      continue;
    }
    std::istringstream cols(tok.substr(2, tok.size() - 3));
    for (std::string c; std::getline(cols, c, ',');) p.columns[priv].insert(c);
  }
  return p;
}

// "SELECT UPDATE(a,b,) ", or "-" for nothing: for messages.
inline std::string ShowPrivileges(const Privileges& p) {
  std::string s;
  for (const std::string& t : p.table) s += t + " ";
  for (const auto& [priv, cols] : p.columns) {
    s += priv + "(";
    for (const std::string& c : cols) s += c + ",";
    s += ") ";
  }
  return s.empty() ? "-" : s;
}

class SchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVEL_REQUIRE_PG();
    Result<TestDatabase> db = NewDatabase();
    ASSERT_TRUE(db) << db.error().text();
    db_ = std::move(*db);
    if (seeded_) {
      Status st = Commit(kSuper, None(), Seed());
      ASSERT_TRUE(st) << ErrText(st);
    }
  }
  void TearDown() override {
    if (db_) (void)DropDatabase(*db_);
  }

  // The rows every seeded test starts from.
  virtual std::string Seed() const = 0;
  // Applied to every statement text before it is sent (placeholders).
  virtual std::string Rewrite(std::string sql) const { return sql; }

  // One transaction as one role in one scope; rolled back unless committed.
  class Tx {
   public:
    Tx(std::unique_ptr<Conn> c, std::function<std::string(std::string)> rewrite)
        : c_(std::move(c)), rewrite_(std::move(rewrite)) {}
    ~Tx() {
      if (c_ && !done_) (void)c_->ExecSimple(ctx_, "ROLLBACK");
    }
    Status Exec(const std::string& sql) { return c_->ExecSimple(ctx_, rewrite_(sql)); }
    // The first column of the first row as text; "NULL" for null.
    std::string Value(const std::string& sql) {
      std::optional<std::string> v;
      Status st = c_->QueryRow(ctx_, rewrite_(sql)).Scan(&v);
      if (!st) return "error: " + st.error().text();
      return v ? *v : "NULL";
    }
    Status Commit() {
      done_ = true;
      return c_->ExecSimple(ctx_, "COMMIT");
    }

   private:
    std::unique_ptr<Conn> c_;
    std::function<std::string(std::string)> rewrite_;
    bool done_ = false;
  };

  // A transaction of this test's database; null (and a failed test) when
  // the role can't connect.
  std::unique_ptr<Tx> Begin(std::string_view role, const Scope& scope) {
    Result<std::unique_ptr<Tx>> tx = TryBegin(role, scope);
    EXPECT_TRUE(tx) << ErrText(tx ? Ok() : Fail(tx.error()));
    return tx ? std::move(*tx) : nullptr;
  }

  // Runs `sql` and rolls it back; returns its outcome.
  Status Try(std::string_view role, const Scope& scope, const std::string& sql) {
    std::unique_ptr<Tx> tx = KORVEL_TRY(TryBegin(role, scope));
    return tx->Exec(sql);
  }
  // Runs `sql` and commits it.
  Status Commit(std::string_view role, const Scope& scope, const std::string& sql) {
    std::unique_ptr<Tx> tx = KORVEL_TRY(TryBegin(role, scope));
    KORVEL_TRY(tx->Exec(sql));
    return tx->Commit();
  }
  // Runs `setup`, then answers the first column of `query`; rolls back.
  std::string Value(std::string_view role, const Scope& scope, const std::string& setup,
                    const std::string& query) {
    Result<std::unique_ptr<Tx>> tx = TryBegin(role, scope);
    if (!tx) return "error: " + tx.error().text();
    if (!setup.empty()) {
      if (Status st = (*tx)->Exec(setup); !st) return "error: " + st.error().text();
    }
    return (*tx)->Value(query);
  }
  std::string Value(std::string_view role, const Scope& scope, const std::string& query) {
    return Value(role, scope, "", query);
  }

  static inline Context ctx_ = Context::Background();
  bool seeded_ = true;
  std::optional<TestDatabase> db_;

 private:
  Result<std::unique_ptr<Tx>> TryBegin(std::string_view role, const Scope& scope) {
    std::unique_ptr<Conn> c = KORVEL_TRY(Conn::Connect(ctx_, db_->UrlFor(std::string(role))));
    KORVEL_TRY(c->ExecSimple(ctx_, "BEGIN"));
    if (scope.org) {
      KORVEL_TRY(c->Exec(ctx_, "SELECT set_config('app.org_id', $1, true)", Args(*scope.org)));
    }
    if (scope.instance) {
      KORVEL_TRY(
          c->Exec(ctx_, "SELECT set_config('app.instance', $1, true)", Args(*scope.instance)));
    }
    return std::make_unique<Tx>(std::move(c),
                                [this](std::string sql) { return Rewrite(std::move(sql)); });
  }
};

}  // namespace korvel::store::testing
