// The statement texts of store/db/tech_sweep.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/statement.h"
#include "store/db/tech_sweep.h"

namespace korvel::store::db::sql {

// Keeps at most one pending over-limit approval per org, key and person, and counts who can act as
// Admin. LockOverLimit takes the pending rows FOR UPDATE, ExpireOverLimit closes one, and
// InsertOverLimit files a new one or yields to the one that is there. A subject without lifetime_s
// reads as 0.
inline constexpr Many<LockOverLimitRow, OrgKidAndUser> LockOverLimit{
    R"sql(-- name: LockOverLimit :many
SELECT id, coalesce((subject->>'lifetime_s')::bigint, 0) AS lifetime_s, expires_at
FROM approvals
WHERE org_id = $1
  AND kind = 'tech-mint-overlimit'
  AND state = 'pending'
  AND subject->>'kid' = $2::text
  AND subject->>'user' = $3::text
ORDER BY created_at DESC, id DESC
FOR UPDATE
)sql"};

// The pending test keeps a decided approval from being overwritten.
inline constexpr Exec<OrgAndId> ExpireOverLimit{R"sql(-- name: ExpireOverLimit :exec
UPDATE approvals SET state = 'expired', updated_at = now()
WHERE org_id = $1 AND id = $2 AND state = 'pending'
)sql"};

// The conflict target and its WHERE must match the partial unique index, or PostgreSQL rejects the
// statement.
inline constexpr ExecRows<InsertOverLimitParams> InsertOverLimit{
    R"sql(-- name: InsertOverLimit :execrows
INSERT INTO approvals (id, org_id, kind, subject, requested_by, expires_at)
VALUES ($1, $2, 'tech-mint-overlimit', $3, $4, $5)
ON CONFLICT (org_id, (subject->>'kid'), (subject->>'user'))
  WHERE kind = 'tech-mint-overlimit' AND state = 'pending'
  DO NOTHING
)sql"};

inline constexpr One<std::string, OrgKidAndUser> PendingOverLimitID{
    R"sql(-- name: PendingOverLimitID :one
SELECT id
FROM approvals
WHERE org_id = $1
  AND kind = 'tech-mint-overlimit'
  AND state = 'pending'
  AND subject->>'kid' = $2::text
  AND subject->>'user' = $3::text
)sql"};

// DISTINCT counts a person who is both owner and admin once. With no binding the aggregates still
// yield a row: 0 and ''.
inline constexpr One<AdminPeopleRow, EmptyIfNone<OrgID>> CountAdminPeople{
    R"sql(-- name: CountAdminPeople :one
SELECT count(DISTINCT user_id) AS people, coalesce(min(user_id), '') AS first
FROM role_bindings
WHERE org_id = $1 AND role IN ('owner', 'admin')
)sql"};

inline constexpr One<int64_t, EmptyIfNone<OrgID>> CountAdminTrustRules{
    R"sql(-- name: CountAdminTrustRules :one
SELECT count(*)
FROM oidc_trust_rules
WHERE org_id = $1 AND role = 'admin'
)sql"};

}  // namespace korvel::store::db::sql
