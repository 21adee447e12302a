// The database part of the query tests' worlds (store/db/query_testing.h
// has the rest): the suite's fresh migrated database, stores of the control
// and signer roles whose runners set the row-security scope, a superuser
// connection for seeding rows the statements under test do not make, and
// fresh org, person and key ids. Its bodies live in database_part.cc, so
// that the many test units holding it compile them once. Used from a
// test's own thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/function_ref.h"
#include "base/timefmt.h"
#include "store/conn.h"
#include "store/store.h"
#include "store/testing/fixture.h"

namespace korvel::store::db::qtest {

// "ok", or the error's text, for messages of failed expectations.
inline std::string Text(const Status& st) { return st ? "ok" : st.error().text(); }
template <class T>
std::string Text(const Result<T>& r) {
  return r ? "ok" : r.error().text();
}

// A key id of the form the tables check: "k" + 26 of [a-z2-7]; n picks the
// last characters.
std::string Kid(int n);

using TxQueryFunc = FunctionRef<void(Tx&)>;

// A fixture holds it as a base beside ::testing::Test, with the other parts
// it picks (an org, people), so its tests reach the helpers by bare name;
// the fixture's SetUp calls each part's in order.
class DatabasePart {
 public:
  // Ends what parts keep for the whole suite (AtSuiteEnd) and drops the
  // suite's database: a fixture's TearDownTestSuite.
  static void DropSuiteDatabase();
  // Runs end at the suite's end, before its database goes: for a part that
  // keeps something for the whole suite (a signer on the suite's database).
  static void AtSuiteEnd(std::function<void()> end);
  // Opens the suite's database and the connections; skips or fails the
  // test as the database does.
  void SetUpDatabase();
  void TearDownDatabase();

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
  Status TryInOrg(std::string_view org, const TxFunc& fn);
  // Runs fn in a control transaction scoped to `org` that commits when fn
  // succeeds and rolls back when it fails; returns fn's status.
  Status AttemptInOrg(std::string_view org, const TxFunc& fn);

  // The transaction's own start time, as the statements' now() sees it.
  static Time TxNow(DBTX& tx);

  // Runs seeding SQL as the superuser (row security does not apply).
  void Sql(std::string_view sql);
  // The first column of the first row as text; "<null>" or "<none>".
  std::string Value(std::string_view sql);

  // A new org with its handle, a /48 of its own and a generation row.
  std::string NewOrg();
  // A new person of this instance (home org as given, none when empty).
  std::string NewUser(std::string_view home_org = "");
  // A new identity key; its kid.
  std::string NewKey();
  // A fresh number, unique within the test process.
  static int Serial();

  const store::testing::TestDatabase& db() const { return suite_database.db(); }

  store::testing::SuiteDatabase suite_database;
  Context ctx = Context::Background();
  std::unique_ptr<Conn> admin_;
  std::optional<Store> control_;
  std::optional<Store> signer_;

 private:
  // Runs fn in one transaction of the runner and fails the test on its error.
  void Expect(const Store& s, Status (Store::*runner)(const Context&, const TxFunc&) const,
              const TxQueryFunc& fn);
  void Expect(const Store& s, std::string_view org, const TxQueryFunc& fn);
};

}  // namespace korvel::store::db::qtest
