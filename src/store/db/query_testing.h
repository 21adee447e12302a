// What the query tests of every group share: DatabasePart, the database
// part of a test world (store/testing/database_part.h); QueryFixture, the
// fixture made of that part alone; and small helpers: the SQLSTATE and
// constraint of a refusal, the no-rows test, printable error texts, and
// fixed times and hashes. Used from a test's own thread.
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
#include "store/store.h"
#include "store/testing/database_part.h"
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

// A time from its RFC 3339 text; a bad text fails the test.
inline Time At(std::string_view rfc3339) {
  Result<Time> t = ParseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? *t : Time{};
}

// A 32-byte value filled with one byte, for hashes.
inline Bytes Hash32(uint8_t b) { return Bytes(32, b); }

// The fixture of the query tests: the database part alone.
class QueryFixture : public ::testing::Test, public DatabasePart {
 protected:
  static void TearDownTestSuite() { DropSuiteDatabase(); }
  void SetUp() override { SetUpDatabase(); }
  void TearDown() override { TearDownDatabase(); }
};

}  // namespace korvel::store::db::qtest
