// Over-limit tech mint approvals and the sole-Admin count: locking one
// device's and person's pending over-limit approvals, expiring one, filing
// one that yields to the unique index approvals_one_open_overlimit, reading
// the one pending id, and counting the org's Admins and Owners and the
// trust rules that grant Admin. Constant descriptors run with Do() of
// store/db/statement.h.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/timefmt.h"
#include "store/db/params.h"
#include "store/db/statement.h"

namespace korvel::store::db {

struct LockOverLimitRow {
  std::string id;
  int64_t lifetime_s = 0;
  std::optional<Time> expires_at;
  bool operator==(const LockOverLimitRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(LockOverLimitRow, (), (id, lifetime_s, expires_at))

struct InsertOverLimitParams {
  std::string id;
  std::string org_id;
  json::RawJson subject;
  std::string requested_by;
  Time expires_at{};
};
BOOST_DESCRIBE_STRUCT(InsertOverLimitParams, (), (id, org_id, subject, requested_by, expires_at))

struct AdminPeopleRow {
  int64_t people = 0;
  std::string first;  // the smallest user id; empty when none
  bool operator==(const AdminPeopleRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(AdminPeopleRow, (), (people, first))

// Newest first; the rows stay locked for the rest of the transaction, so
// two mints of one device and person file in turn.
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

inline constexpr Exec<OrgAndId> ExpireOverLimit{R"sql(-- name: ExpireOverLimit :exec
UPDATE approvals SET state = 'expired', updated_at = now()
WHERE org_id = $1 AND id = $2 AND state = 'pending'
)sql"};

// Only the one-pending index yields (no row); any other conflict fails.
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

inline constexpr One<AdminPeopleRow, std::string> CountAdminPeople{
    R"sql(-- name: CountAdminPeople :one
SELECT count(DISTINCT user_id) AS people, coalesce(min(user_id), '') AS first
FROM role_bindings
WHERE org_id = $1 AND role IN ('owner', 'admin')
)sql"};

inline constexpr One<int64_t, std::string> CountAdminTrustRules{
    R"sql(-- name: CountAdminTrustRules :one
SELECT count(*)
FROM oidc_trust_rules
WHERE org_id = $1 AND role = 'admin'
)sql"};

}  // namespace korvel::store::db
