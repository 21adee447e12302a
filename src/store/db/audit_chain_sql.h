// The statement texts of store/db/audit_chain.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/audit_chain.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

// The hash is a scalar subquery, so an org without lines still gives one row with a null hash, not
// a no-rows error. The newest line is the one with the highest id, whatever its ts.
inline constexpr One<AuditHeadAndDetailRow, AuditHeadAndDetailParams> AuditHeadAndDetail{
    R"sql(-- name: AuditHeadAndDetail :one
SELECT (SELECT hash FROM audit WHERE org_id = $1 ORDER BY id DESC LIMIT 1) AS hash,
       $2::jsonb::text AS detail
)sql"};

// pg_notify is volatile, so the planner keeps the call although count(*) never reads its output.
inline constexpr One<int64_t, EmptyIfNone<OrgID>> NotifyGeneration{
    R"sql(-- name: NotifyGeneration :one
SELECT count(*) FROM (SELECT pg_notify('korvel_gen', $1)) AS n
)sql"};

inline constexpr One<AuditSpanRow, AuditSpanParams> AuditSpanOf{R"sql(-- name: AuditSpanOf :one
WITH r AS (
  SELECT count(*) AS n, min(id) AS lo, max(id) AS hi
  FROM audit
  WHERE org_id = $1 AND ts >= $2 AND ts < $3
)
SELECT r.n, coalesce(r.lo, 0)::bigint, coalesce(r.hi, 0)::bigint, f.prev_hash, l.hash
FROM r
LEFT JOIN audit f ON f.org_id = $1 AND f.id = r.lo
LEFT JOIN audit l ON l.org_id = $1 AND l.id = r.hi
)sql"};

// Anchors are instance lines, hence org_id IS NULL; an equality with a null parameter would match
// none. Anchors without the key are dropped, and the values come in no set order.
inline constexpr Many<std::string, ListAuditAnchorValuesParams> ListAuditAnchorValues{
    R"sql(-- name: ListAuditAnchorValues :many
SELECT DISTINCT detail ->> $1
FROM audit
WHERE org_id IS NULL AND verb = 'audit.anchor' AND ts >= $2 AND ts < $3
  AND detail ->> $1 IS NOT NULL
)sql"};

// The coalesce keeps the column non-null when the '12m' entry has no 'at'. That case still gives a
// row, unlike a chain with no such entry.
inline constexpr One<std::string, std::string> GetAuditDroppedAt{
    R"sql(-- name: GetAuditDroppedAt :one
SELECT coalesce(late_purges -> '12m' ->> 'at', '')
FROM org_deletions
WHERE org_id = $1 AND state = 'deleted' AND late_purges -> '12m' IS NOT NULL
ORDER BY started_at DESC
LIMIT 1
)sql"};

}  // namespace korvel::store::db::sql
