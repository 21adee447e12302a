// The statement texts of store/db/selfserve.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/selfserve.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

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

inline constexpr Many<SelfServeLimitRow> ListSelfServeLimits{
    R"sql(-- name: ListSelfServeLimits :many
SELECT prefix, exempt, cap, note, set_by, set_at
FROM selfserve_limits
ORDER BY family(prefix), masklen(prefix) DESC, prefix
)sql"};

// Every column but the key is overwritten, cap included: turning a capped range exempt with an
// absent cap stores NULL, and the old cap does not linger. Insert and update both return a row, so
// the statement can be read as One.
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

// id is itself the boolean condition, and PutSelfServeDefault writes it only as true, so this
// picks the table's single default row.
inline constexpr One<SelfServeDefaultRow> GetSelfServeDefault{
    R"sql(-- name: GetSelfServeDefault :one
SELECT cap, note, set_by, set_at FROM selfserve_default WHERE id
)sql"};

// The literal true as id makes a second put conflict with the first and update it, which keeps the
// default to one row.
inline constexpr One<Time, SelfServeDefaultRow> PutSelfServeDefault{
    R"sql(-- name: PutSelfServeDefault :one
INSERT INTO selfserve_default (id, cap, note, set_by, set_at)
VALUES (true, $1, $2, $3, $4)
ON CONFLICT (id) DO UPDATE
SET cap = EXCLUDED.cap, note = EXCLUDED.note, set_by = EXCLUDED.set_by, set_at = EXCLUDED.set_at
RETURNING set_at
)sql"};

// Reports 1 when a default was set and 0 when there was none.
inline constexpr ExecRows<> DeleteSelfServeDefault{
    R"sql(-- name: DeleteSelfServeDefault :execrows
DELETE FROM selfserve_default WHERE id
)sql"};

// now() is the start of the transaction, so the window stays put within it. It rolls and does not
// follow calendar days: at 10:00 on Tuesday it counts handles made after 10:00 on Monday, and one
// made exactly 24 hours earlier is left out.
inline constexpr One<int64_t> CountOrgHandlesLastDay{
    R"sql(-- name: CountOrgHandlesLastDay :one
SELECT count(*) FROM org_handles WHERE created_at > now() - interval '24 hours'
)sql"};

}  // namespace korvel::store::db::sql
