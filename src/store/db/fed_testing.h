// Test support for the fed group's query tests: the shared query fixture
// (query_testing.h) and bug report rows seeded in states the statements
// under test do not make. Used from the test's own thread only.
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

using qtest::TxQueryFunc;
using FedQueryTest = qtest::QueryFixture;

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
