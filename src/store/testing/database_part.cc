/*
 * Gives each database test an admin connection and two stores, one for the control role and one
 * for the signer, and helpers that make rows and run functions in transactions. SetUpDatabase must
 * succeed before the other helpers are used, as they work through those handles. Rows are made
 * over the admin connection, with ids drawn from one process-wide counter. The transaction helpers
 * differ in what they leave behind: TryInOrg always rolls back, AttemptInOrg commits only a
 * success, and Expect commits whatever its function did.
 */
#include "store/testing/database_part.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace korvel::store::db::qtest {

namespace {

// Returned from a runner's function to force a rollback, and recognised afterwards so that a
// failure of the runner itself is not mistaken for it.
const Error kRollback = NewError("qtest: roll back");
int serial = 0;

std::vector<std::function<void()>>& SuiteEnds() {
  static std::vector<std::function<void()>> ends;
  return ends;
}

}  // namespace

std::string Kid(int n) {
  static constexpr std::string_view kAlpha = "abcdefghijklmnopqrstuvwxyz234567";
  std::string s(26, 'a');
  // Writes n in base 32, last digit first, over a field of 'a', which is the zero digit. For 33
  // both remainders are 1, so the result is "k", 24 times 'a', then "bb".
  for (int i = 25; i >= 0 && n > 0; --i, n /= 32) s[i] = kAlpha[n % 32];
  return "k" + s;
}

void DatabasePart::DropSuiteDatabase() {
  // The callbacks run while the database still exists, and the list is then emptied so that a
  // later suite does not run them again. A callback must not register another, since that could
  // invalidate this loop.
  for (auto& end : SuiteEnds()) end();
  SuiteEnds().clear();
  store::testing::SuiteDatabase::Drop();
}

void DatabasePart::AtSuiteEnd(std::function<void()> end) { SuiteEnds().push_back(std::move(end)); }

void DatabasePart::SetUpDatabase() {
  suite_database.Open();
  // A skip or fatal failure inside Open() returns only from Open(), so it has to be checked here.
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

void DatabasePart::TearDownDatabase() {
  // Either store may be missing when the setup stopped early.
  if (control_) control_->Close();
  if (signer_) signer_->Close();
}

Status DatabasePart::TryInOrg(std::string_view org, const TxFunc& fn) {
  Status result;
  Status st = control_->InOrg(ctx, org, [&](Tx& tx) {
    // The function's own status leaves through the capture, because the runner always reports
    // kRollback.
    result = fn(tx);
    return Status(Fail(kRollback));
  });
  EXPECT_TRUE(!st && Is(st.error(), kRollback)) << Text(st);
  return result;
}

Status DatabasePart::AttemptInOrg(std::string_view org, const TxFunc& fn) {
  Status result;
  Status st = control_->InOrg(ctx, org, [&](Tx& tx) {
    result = fn(tx);
    // Both outcomes of the function are expected here; any other error, such as a failed commit,
    // fails the test.
    return result ? Status() : Status(Fail(kRollback));
  });
  EXPECT_TRUE(st || Is(st.error(), kRollback)) << Text(st);
  return result;
}

Time DatabasePart::TxNow(DBTX& tx) {
  Time t{};
  Status st = tx.QueryRow(Context::Background(), "SELECT now()").Scan(&t);
  EXPECT_TRUE(st) << Text(st);
  return t;
}

void DatabasePart::Sql(std::string_view sql) {
  Status st = admin_->ExecSimple(ctx, sql);
  ASSERT_TRUE(st) << st.error().text() << "\n" << sql;
}

std::string DatabasePart::Value(std::string_view sql) {
  Result<Rows> rows = admin_->Query(ctx, "SELECT (" + std::string(sql) + ")::text");
  EXPECT_TRUE(rows) << Text(rows) << "\n" << sql;
  if (!rows || !rows->Next()) return "<none>";
  std::optional<std::string> v;
  Status st = rows->Scan(&v);
  EXPECT_TRUE(st) << Text(st);
  return v.value_or("<null>");
}

std::string DatabasePart::NewOrg() {
  int n = Serial();
  std::string id = fmt::format("org_q{}", n);
  // For 17 this makes org_q17 with handle q17 and prefix fd00:11::/48, the number being in hex
  // there.
  Sql(
      fmt::format("INSERT INTO org_handles (org_id, handle) VALUES ('{0}', 'q{1}');"
                  "INSERT INTO orgs (id, handle, display_name, v6_prefix) VALUES "
                  "('{0}', 'q{1}', 'Org {1}', 'fd00:{1:x}::/48');"
                  "INSERT INTO generations (org_id) VALUES ('{0}')",
                  id, n));
  return id;
}

std::string DatabasePart::NewUser(std::string_view home_org) {
  int n = Serial();
  // Of the person form, as the ids NewID makes are.
  std::string id = fmt::format("usr_Q{:025}", n);
  std::string home = home_org.empty() ? "NULL" : fmt::format("'{}'", home_org);
  Sql(fmt::format(
      "INSERT INTO users (id, display_name, ident, home_org) VALUES ('{}', 'P{}', 'p{}', {})", id,
      n, n, home));
  return id;
}

std::string DatabasePart::NewKey() {
  std::string kid = Kid(Serial());
  Sql(fmt::format("INSERT INTO identity_keys (kid, alg, pub) VALUES ('{}', 'ed25519', '\\x01')",
                  kid));
  return kid;
}

int DatabasePart::Serial() { return ++serial; }

void DatabasePart::Expect(const Store& s,
                          Status (Store::*runner)(const Context&, const TxFunc&) const,
                          const TxQueryFunc& fn) {
  // The function returns nothing, so a failed expectation inside it does not stop the commit.
  Status st = (s.*runner)(ctx, [&](Tx& tx) {
    fn(tx);
    return Status();
  });
  ASSERT_TRUE(st) << st.error().text();
}

void DatabasePart::Expect(const Store& s, std::string_view org, const TxQueryFunc& fn) {
  Status st = s.InOrg(ctx, org, [&](Tx& tx) {
    fn(tx);
    return Status();
  });
  ASSERT_TRUE(st) << st.error().text();
}

}  // namespace korvel::store::db::qtest
