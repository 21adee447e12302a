// The statement texts of store/db/release_sync.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/release_sync.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

// Sorting by version and keeping one row picks the highest version, whatever the insert order:
// with 3, 5 and 4 stored, 5 comes back. Expiry isn't tested here, so an expired document is
// returned too, with its date.
inline constexpr Many<MirroredRings> NewestMirroredRings{R"sql(-- name: NewestMirroredRings :many
SELECT version, doc, canary_orgs, canary_kids, expires_at
FROM ring_membership
ORDER BY version DESC
LIMIT 1
)sql"};

// max over no rows is NULL, which coalesce turns into 0. The aggregate yields exactly one row even
// then, as a One statement needs.
inline constexpr One<int64_t> MaxRingsVersion{R"sql(-- name: MaxRingsVersion :one
SELECT coalesce(max(version), 0)::bigint FROM ring_membership
)sql"};

inline constexpr Exec<InsertRingMembershipParams> InsertRingMembership{
    R"sql(-- name: InsertRingMembership :exec
INSERT INTO ring_membership (version, doc, sig, canary_orgs, canary_kids, expires_at)
VALUES ($1, $2, $3, $4, $5, $6)
)sql"};

inline constexpr Many<MirroredLadder> NewestMirroredLadder{R"sql(-- name: NewestMirroredLadder :many
SELECT version, doc, expires_at
FROM release_ladder
ORDER BY version DESC
LIMIT 1
)sql"};

inline constexpr One<int64_t> MaxLadderVersion{R"sql(-- name: MaxLadderVersion :one
SELECT coalesce(max(version), 0)::bigint FROM release_ladder
)sql"};

inline constexpr Exec<InsertReleaseLadderParams> InsertReleaseLadder{
    R"sql(-- name: InsertReleaseLadder :exec
INSERT INTO release_ladder (version, doc, sig, expires_at) VALUES ($1, $2, $3, $4)
)sql"};

// The sticky rule: manifest_url and ladder_version aren't compared, so a new ladder that repeats a
// release with the same dates adds nothing. If only late_at differs, a second row goes in and the
// earlier one stays.
inline constexpr ExecRows<InsertReleaseFloorParams> InsertReleaseFloor{
    R"sql(-- name: InsertReleaseFloor :execrows
INSERT INTO release_floor (component, version, manifest_url, canary_at, early_at, main_at,
                           late_at, ladder_version)
SELECT $1, $2, $3, $4, $5, $6, $7, $8
WHERE NOT EXISTS (
  SELECT 1 FROM release_floor
  WHERE component = $1 AND version = $2
    AND canary_at = $4 AND early_at = $5 AND main_at = $6 AND late_at = $7)
)sql"};

// The comparison is strict: an override that expires exactly at $2 is no longer live. Callers get
// only whether it was noted, not when.
inline constexpr Many<LiveOverride, LiveOverridesParams> ListLiveOverrides{
    R"sql(-- name: ListLiveOverrides :many
SELECT component, ring, version, expires_at, (noted_at IS NOT NULL) AS noted
FROM release_overrides
WHERE org_id = $1 AND expires_at > $2
ORDER BY component, ring
)sql"};

inline constexpr ExecRows<OverrideKey> DeleteReleaseOverride{
    R"sql(-- name: DeleteReleaseOverride :execrows
DELETE FROM release_overrides WHERE org_id = $1 AND component = $2 AND ring = $3
)sql"};

// The noted_at IS NULL test keeps the first note's time; without it each later call would
// overwrite it and report 1 again.
inline constexpr ExecRows<NoteOverrideParams> NoteReleaseOverride{
    R"sql(-- name: NoteReleaseOverride :execrows
UPDATE release_overrides SET noted_at = $4
WHERE org_id = $1 AND component = $2 AND ring = $3 AND noted_at IS NULL
)sql"};

}  // namespace korvel::store::db::sql
