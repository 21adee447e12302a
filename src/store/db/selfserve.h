// Self-serve sign-up's instance tables: the operator's per-range levers and
// default per-address cap, and the daily count of new org handles. Read and
// written in instance transactions (the tables carry no org). Constant
// descriptors run with Do() of store/db/statement.h.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "base/ip.h"
#include "base/timefmt.h"
#include "store/db/statement.h"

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
inline constexpr One<SelfServeLimitRow, IPAddr> SelfServeLimitFor{
    R"sql(-- name: SelfServeLimitFor :one
SELECT prefix, exempt, cap, note, set_by, set_at
FROM selfserve_limits
WHERE prefix >>= $1::inet AND family(prefix) = family($1::inet)
ORDER BY masklen(prefix) DESC
LIMIT 1
)sql"};

inline constexpr One<SelfServeLimitRow, IPPrefix> GetSelfServeLimit{
    R"sql(-- name: GetSelfServeLimit :one
SELECT prefix, exempt, cap, note, set_by, set_at
FROM selfserve_limits
WHERE prefix = $1::cidr
)sql"};

inline constexpr One<int64_t> CountSelfServeLimits{R"sql(-- name: CountSelfServeLimits :one
SELECT count(*) FROM selfserve_limits
)sql"};

// IPv4 before IPv6, each family most specific first, then by range.
inline constexpr Many<SelfServeLimitRow> ListSelfServeLimits{
    R"sql(-- name: ListSelfServeLimits :many
SELECT prefix, exempt, cap, note, set_by, set_at
FROM selfserve_limits
ORDER BY family(prefix), masklen(prefix) DESC, prefix
)sql"};

// Inserts the range's lever or replaces it; the stored time.
inline constexpr One<Time, SelfServeLimitRow> PutSelfServeLimit{
    R"sql(-- name: PutSelfServeLimit :one
INSERT INTO selfserve_limits (prefix, exempt, cap, note, set_by, set_at)
VALUES ($1::cidr, $2, $3, $4, $5, $6)
ON CONFLICT (prefix) DO UPDATE
SET exempt = EXCLUDED.exempt, cap = EXCLUDED.cap, note = EXCLUDED.note,
    set_by = EXCLUDED.set_by, set_at = EXCLUDED.set_at
RETURNING set_at
)sql"};

inline constexpr ExecRows<IPPrefix> DeleteSelfServeLimit{
    R"sql(-- name: DeleteSelfServeLimit :execrows
DELETE FROM selfserve_limits WHERE prefix = $1::cidr
)sql"};

inline constexpr One<SelfServeDefaultRow> GetSelfServeDefault{
    R"sql(-- name: GetSelfServeDefault :one
SELECT cap, note, set_by, set_at FROM selfserve_default WHERE id
)sql"};

// Inserts the default or replaces it; the stored time.
inline constexpr One<Time, SelfServeDefaultRow> PutSelfServeDefault{
    R"sql(-- name: PutSelfServeDefault :one
INSERT INTO selfserve_default (id, cap, note, set_by, set_at)
VALUES (true, $1, $2, $3, $4)
ON CONFLICT (id) DO UPDATE
SET cap = EXCLUDED.cap, note = EXCLUDED.note, set_by = EXCLUDED.set_by, set_at = EXCLUDED.set_at
RETURNING set_at
)sql"};

inline constexpr ExecRows<> DeleteSelfServeDefault{
    R"sql(-- name: DeleteSelfServeDefault :execrows
DELETE FROM selfserve_default WHERE id
)sql"};

// Org handles made in the last 24 hours, by any means, on the clock that
// stamped them: the instance's daily cap.
inline constexpr One<int64_t> CountOrgHandlesLastDay{
    R"sql(-- name: CountOrgHandlesLastDay :one
SELECT count(*) FROM org_handles WHERE created_at > now() - interval '24 hours'
)sql"};

}  // namespace korvel::store::db
