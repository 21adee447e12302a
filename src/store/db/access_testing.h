// Test support for the access group's query tests: the shared query fixture
// (query_testing.h) with runners that return the function's status, and a
// connection of the control role outside the runners. Used from the test's
// own thread only.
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
#include "base/function_ref.h"
#include "base/timefmt.h"
#include "store/conn.h"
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

using QueryFunc = FunctionRef<Status(DBTX&)>;

// The shared query fixture with runners that return fn's status instead of
// asserting it.
class QueryTest : public qtest::QueryFixture {
 protected:
  // Runs fn in an org-scoped transaction of the control role (of the
  // signer role with `signer`).
  Status InOrg(std::string_view org, const QueryFunc& fn, bool signer = false) {
    return (signer ? *signer_ : *control_).InOrg(ctx, org, [&](Tx& tx) { return fn(tx); });
  }
  Status Unscoped(const QueryFunc& fn) {
    return control_->Unscoped(ctx, [&](Tx& tx) { return fn(tx); });
  }
  Status InInstance(const QueryFunc& fn) {
    return control_->InInstance(ctx, [&](Tx& tx) { return fn(tx); });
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
};

}  // namespace korvel::store::db::testing
