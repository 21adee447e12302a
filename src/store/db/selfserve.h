// Self-serve sign-up's instance tables: the operator's per-range levers and
// default per-address cap, and the daily count of new org handles. Read and
// written in instance transactions (the tables carry no org). Each statement is
// one typed function, written at build time from its text in selfserve_sql.h.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "base/ip.h"
#include "base/timefmt.h"
#include "store/conn.h"

namespace korvel::store::db {

// One range's lever.
struct SelfServeLimitRow {
  IPPrefix prefix;
  bool exempt = false;
  std::optional<int64_t> cap;  // absent exactly when exempt
  std::string note;
  std::string set_by;
  Time set_at{};
};
BOOST_DESCRIBE_STRUCT(SelfServeLimitRow, (), (prefix, exempt, cap, note, set_by, set_at))

// The operator's default per-address cap.
struct SelfServeDefaultRow {
  int64_t cap = 0;
  std::string note;
  std::string set_by;
  Time set_at{};
};
BOOST_DESCRIBE_STRUCT(SelfServeDefaultRow, (), (cap, note, set_by, set_at))

// The most specific range of the address's own family that holds it.
Result<SelfServeLimitRow> SelfServeLimitFor(const Context& ctx, DBTX& db, const IPAddr& args);

Result<SelfServeLimitRow> GetSelfServeLimit(const Context& ctx, DBTX& db, const IPPrefix& args);

Result<int64_t> CountSelfServeLimits(const Context& ctx, DBTX& db);

// IPv4 before IPv6, each family most specific first, then by range.
Result<std::vector<SelfServeLimitRow>> ListSelfServeLimits(const Context& ctx, DBTX& db);

// Inserts the range's lever or replaces it; the stored time.
Result<Time> PutSelfServeLimit(const Context& ctx, DBTX& db, const SelfServeLimitRow& args);

Result<int64_t> DeleteSelfServeLimit(const Context& ctx, DBTX& db, const IPPrefix& args);

Result<SelfServeDefaultRow> GetSelfServeDefault(const Context& ctx, DBTX& db);

// Inserts the default or replaces it; the stored time.
Result<Time> PutSelfServeDefault(const Context& ctx, DBTX& db, const SelfServeDefaultRow& args);

Result<int64_t> DeleteSelfServeDefault(const Context& ctx, DBTX& db);

// Org handles made in the last 24 hours, by any means, on the clock that
// stamped them: the instance's daily cap.
Result<int64_t> CountOrgHandlesLastDay(const Context& ctx, DBTX& db);

}  // namespace korvel::store::db
