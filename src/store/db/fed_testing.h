// Test support for the fed group's query tests: a fresh migrated database
// per suite, a store of the control role whose runners set the row-security
// scope, a superuser connection for seeding rows in states the statements
// under test do not make, and fresh org and person ids per test. Used from
// the test's own thread only.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "store/conn.h"
#include "store/db/queries.h"
#include "store/db/query_testing.h"
#include "store/store.h"
#include "store/testing/fixture.h"

namespace korvel::store::db::fedtest {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

using qtest::At;
using qtest::NoRows;
using qtest::SqlState;
using qtest::StatusOf;
using qtest::Text;

// A 32-byte value filled with one byte, for hashes.
using qtest::Hash32;

using TxQueryFunc = std::function<void(Tx&, Queries&)>;

class FedQueryTest : public store::testing::DatabaseTest {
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
  }
  void TearDown() override {
    if (control_) control_->Close();
  }

  // Runs fn inside one committed transaction of the control role scoped to
  // `org`; fn may use the gtest ASSERT macros.
  void InOrg(std::string_view org, const TxQueryFunc& fn) {
    Status st = control_->InOrg(ctx, org, [&](Tx& tx) {
      Queries q(tx);
      fn(tx, q);
      return Status();
    });
    ASSERT_TRUE(st) << st.error().text();
  }
  void InInstance(const TxQueryFunc& fn) {
    Status st = control_->InInstance(ctx, [&](Tx& tx) {
      Queries q(tx);
      fn(tx, q);
      return Status();
    });
    ASSERT_TRUE(st) << st.error().text();
  }
  void Unscoped(const TxQueryFunc& fn) {
    Status st = control_->Unscoped(ctx, [&](Tx& tx) {
      Queries q(tx);
      fn(tx, q);
      return Status();
    });
    ASSERT_TRUE(st) << st.error().text();
  }
  // One statement's status in a transaction of its own, which is rolled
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

  // The transaction's own time, as the statements' now() sees it.
  static Time TxNow(Tx& tx) {
    Result<Rows> rows = tx.Query(Context::Background(), "SELECT now()");
    EXPECT_TRUE(rows && rows->Next()) << Text(rows);
    Time t{};
    if (rows) {
      EXPECT_TRUE(rows->Scan(&t));
    }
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

  // A new org with its handle and prefix.
  std::string NewOrg() {
    int n = ++serial_;
    std::string id = fmt::format("org_f{}", n);
    Sql(
        fmt::format("INSERT INTO org_handles (org_id, handle) VALUES ('{0}', 'fed{1}');"
                    "INSERT INTO orgs (id, handle, display_name, v6_prefix) VALUES "
                    "('{0}', 'fed{1}', 'Org {1}', 'fd00:{1:x}::/48')",
                    id, n));
    return id;
  }
  // A new person of this instance.
  std::string NewUser() {
    int n = ++serial_;
    std::string id = fmt::format("usr_f{}", n);
    Sql(fmt::format("INSERT INTO users (id, display_name, ident) VALUES ('{}', 'P{}', 'pf{}')", id,
                    n, n));
    return id;
  }
  // A fresh number for ids unique across the test process.
  static int Serial() { return ++serial_; }

  Context ctx = Context::Background();
  std::unique_ptr<Conn> admin_;
  std::optional<Store> control_;

 private:
  static inline const Error kRollback = NewError("fedtest: roll back");
  static inline int serial_ = 0;
};

// A bug report row as the seeding helper writes it; the content and identity
// columns follow the table's rules for the status (a report document only
// while queued, no identity once withdrawn or removed).
struct BugSeed {
  std::string status = "queued";
  std::string reporter = "usr_1";
  std::string fingerprint = std::string(64, '1');
  std::string xorg_fingerprint = std::string(64, 'e');
  std::optional<std::string> title = "Crash on start";
  std::optional<int> issue;
  std::optional<std::string> dup_of;
  std::optional<std::string> last_error;
  std::optional<std::string> next_attempt_at;  // SQL time literal text
  std::optional<std::string> created_at;       // SQL time literal text; now() when absent
  std::optional<std::string> closed_at;
  std::optional<std::string> foreign_edit_at;
  std::string watch_state = "pending";
  std::optional<std::string> watch_reason;
  bool needs_person = false;
  int filing_attempts = 0;
  int xorg_count = 0;
};

class BugQueryTest : public FedQueryTest {
 protected:
  // A bug report id of the table's form, unique in the process and rising
  // with each call.
  static std::string NewBugID() {
    std::string s = std::to_string(Serial());
    return "bug_" + std::string(26 - s.size(), '0') + s;
  }
  static std::string Lit(const std::optional<std::string>& v) {
    if (!v) return "NULL";
    std::string out = "'";
    for (char c : *v) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  }
  // Inserts the report as the superuser; returns its id.
  std::string Bug(const std::string& org, const BugSeed& b) {
    std::string id = NewBugID();
    bool gone = b.status == "withdrawn" || b.status == "removed";
    auto keep = [&](const std::optional<std::string>& v) {
      return gone ? std::optional<std::string>() : v;
    };
    Sql(fmt::format(
        "INSERT INTO bug_reports (org_id, id, reporter, device_id, title, report, status, "
        "fingerprint, xorg_fingerprint, issue_number, dup_of, last_error, next_attempt_at, "
        "created_at, closed_at, removed_at, foreign_edit_at, watch_state, watch_reason, "
        "needs_person, filing_attempts, xorg_count) VALUES ({}, {}, {}, {}, {}, {}, {}, {}, {}, "
        "{}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {})",
        Lit(org), Lit(id), Lit(keep(b.reporter)), Lit(keep("dev_1")), Lit(keep(b.title)),
        b.status == "queued" ? "'{\"text\": \"boom\"}'" : "NULL", Lit(b.status),
        Lit(keep(b.fingerprint)), Lit(keep(b.xorg_fingerprint)),
        b.issue ? std::to_string(*b.issue) : "NULL", Lit(b.dup_of), Lit(b.last_error),
        Lit(b.next_attempt_at), b.created_at ? Lit(b.created_at) : "now()", Lit(b.closed_at),
        b.status == "removed" ? "now()" : "NULL", Lit(b.foreign_edit_at), Lit(b.watch_state),
        Lit(b.watch_reason), b.needs_person ? "true" : "false", b.filing_attempts, b.xorg_count));
    return id;
  }
  // The ids of the rows, in their order.
  template <class Row>
  static std::vector<std::string> IdsOf(const std::vector<Row>& rows) {
    std::vector<std::string> ids;
    for (const Row& r : rows) ids.push_back(r.id);
    return ids;
  }
};

}  // namespace korvel::store::db::fedtest
