// The statement texts of store/db/releases.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/releases.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

// DO NOTHING names no conflict target, so a clash with any unique constraint of the table is
// passed over rather than failing the statement.
inline constexpr Exec<ReleaseSuppressionParams> InsertReleaseSuppression{
    R"sql(-- name: InsertReleaseSuppression :exec
INSERT INTO release_suppressions (org_id, component, ring, version)
VALUES ($1, $2, $3, $4)
ON CONFLICT DO NOTHING
)sql"};

inline constexpr ExecRows<ReleaseSuppressionParams> DeleteReleaseSuppression{
    R"sql(-- name: DeleteReleaseSuppression :execrows
DELETE FROM release_suppressions
WHERE org_id = $1 AND component = $2 AND ring = $3 AND version = $4
)sql"};

// Only a row with expires_at later than $4 is deleted. The same test in GetLiveReleaseOverride
// means that, for the same now, this drops just what that one would return.
inline constexpr One<DroppedReleaseOverride, ReleaseOverrideKeyParams> DropLiveReleaseOverride{
    R"sql(-- name: DropLiveReleaseOverride :one
DELETE FROM release_overrides
WHERE org_id = $1 AND component = $2 AND ring = $3 AND expires_at > $4
RETURNING version, signing_level, expires_at
)sql"};

inline constexpr Many<ListedReleaseOverride, OrgID> ListReleaseOverrides{
    R"sql(-- name: ListReleaseOverrides :many
SELECT component, ring, version, signing_level, expires_at
FROM release_overrides
WHERE org_id = $1
ORDER BY component, ring
)sql"};

// The WHERE after the conflict columns is needed for PostgreSQL to match the partial unique index
// over live halts. Lifted rows lie outside that index, so a version whose halt was lifted can be
// halted again with a new row.
inline constexpr ExecRows<InsertReleaseHaltParams> InsertReleaseHalt{
    R"sql(-- name: InsertReleaseHalt :execrows
INSERT INTO release_halts (component, version, halted_by)
VALUES ($1, $2, $3)
ON CONFLICT (component, version) WHERE lifted_at IS NULL DO NOTHING
)sql"};

// Lifting marks the row instead of deleting it, so past halts remain stored. The lifted_at IS NULL
// test also keeps an earlier lift's name and time from being overwritten.
inline constexpr ExecRows<LiftReleaseHaltParams> LiftReleaseHalt{
    R"sql(-- name: LiftReleaseHalt :execrows
UPDATE release_halts
SET lifted_by = $3, lifted_at = now()
WHERE component = $1 AND version = $2 AND lifted_at IS NULL
)sql"};

inline constexpr Many<RingMembershipRow> NewestRingMembership{
    R"sql(-- name: NewestRingMembership :many
SELECT version, canary_orgs, canary_kids, expires_at
FROM ring_membership
ORDER BY version DESC
LIMIT 1
)sql"};

inline constexpr One<LiveReleaseOverride, ReleaseOverrideKeyParams> GetLiveReleaseOverride{
    R"sql(-- name: GetLiveReleaseOverride :one
SELECT version, manifest_url, signing_level
FROM release_overrides
WHERE org_id = $1 AND component = $2 AND ring = $3 AND expires_at > $4
)sql"};

// The CASE picks the date column for the ring: 'early' compares early_at with $3, and any name
// other than canary, early or late falls to main_at. A date equal to $3 counts as reached.
inline constexpr Many<ReleaseFloorRow, ReleaseFloorParams> ListReleaseFloorReached{
    R"sql(-- name: ListReleaseFloorReached :many
SELECT version, manifest_url
FROM release_floor
WHERE component = $1
  AND CASE $2::text WHEN 'canary' THEN canary_at WHEN 'early' THEN early_at
                    WHEN 'late' THEN late_at ELSE main_at END <= $3
ORDER BY ladder_version, created_at, version
)sql"};

// The newest version is chosen before expiry is tested: if version 7 has expired, the answer is
// false even when version 6 names the org and is still in date. Expiry is judged by the database's
// now(), not a caller's time, and count(*) gives false, not a missing row, on an empty table.
inline constexpr One<bool, OrgKey> IsCanaryMember{
    R"sql(-- name: IsCanaryMember :one
SELECT count(*) > 0
FROM ring_membership
WHERE version = (SELECT max(version) FROM ring_membership)
  AND expires_at > now()
  AND ($1 = ANY (canary_orgs) OR $2 = ANY (canary_kids))
)sql"};

// Without a FROM clause this yields exactly one row, so an unknown version reads as false for
// both. The halt test ignores $1 and $3 because a halt covers every org and ring.
inline constexpr One<ReleaseWithheldRow, ReleaseSuppressionParams> ReleaseWithheld{
    R"sql(-- name: ReleaseWithheld :one
SELECT EXISTS (SELECT 1 FROM release_halts
               WHERE component = $2 AND version = $4 AND lifted_at IS NULL) AS halted,
       EXISTS (SELECT 1 FROM release_suppressions
               WHERE org_id = $1 AND component = $2 AND ring = $3 AND version = $4) AS suppressed
)sql"};

inline constexpr One<std::string, OrgID> GetOrgRing{R"sql(-- name: GetOrgRing :one
SELECT ring FROM orgs WHERE id = $1
)sql"};

}  // namespace korvel::store::db::sql
