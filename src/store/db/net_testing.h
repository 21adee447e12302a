// Test support for the net group's query tests: the shared query fixture
// (query_testing.h) with fresh devices, and the id, address and prefix
// forms the net tables check. Used from the test's own thread only.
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

// A device id of the form the tables check: "dev_" + 26 of [0-9A-Z].
inline std::string DevID(int n) { return fmt::format("dev_{:026d}", n); }
using qtest::Kid;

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

using qtest::TxQueryFunc;

class NetQueryTest : public qtest::QueryFixture {
 protected:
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
};

}  // namespace korvel::store::db::nettest
