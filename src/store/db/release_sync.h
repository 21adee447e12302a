// The release sync's statements: the mirrored rings and ladder documents
// (insert-only, the highest version the mirror and the floor), the sticky
// security floor rows, and an org's live frozen overrides as the ladder
// reconciles them. Constant descriptors run with Do() of store/db/statement.h.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/timefmt.h"
#include "store/db/statement.h"

namespace korvel::store::db {

struct MirroredRings {
  int64_t version = 0;
  Bytes doc;
  std::vector<std::string> canary_orgs;
  std::vector<std::string> canary_kids;
  Time expires_at{};
};
BOOST_DESCRIBE_STRUCT(MirroredRings, (), (version, doc, canary_orgs, canary_kids, expires_at))

inline constexpr Many<MirroredRings> NewestMirroredRings{R"sql(-- name: NewestMirroredRings :many
SELECT version, doc, canary_orgs, canary_kids, expires_at
FROM ring_membership
ORDER BY version DESC
LIMIT 1
)sql"};

inline constexpr One<int64_t> MaxRingsVersion{R"sql(-- name: MaxRingsVersion :one
SELECT coalesce(max(version), 0)::bigint FROM ring_membership
)sql"};

struct InsertRingMembershipParams {
  int64_t version = 0;
  Bytes doc, sig;
  std::vector<std::string> canary_orgs;
  std::vector<std::string> canary_kids;
  Time expires_at{};
};
BOOST_DESCRIBE_STRUCT(InsertRingMembershipParams, (),
                      (version, doc, sig, canary_orgs, canary_kids, expires_at))

inline constexpr Exec<InsertRingMembershipParams> InsertRingMembership{
    R"sql(-- name: InsertRingMembership :exec
INSERT INTO ring_membership (version, doc, sig, canary_orgs, canary_kids, expires_at)
VALUES ($1, $2, $3, $4, $5, $6)
)sql"};

struct MirroredLadder {
  int64_t version = 0;
  Bytes doc;
  Time expires_at{};
};
BOOST_DESCRIBE_STRUCT(MirroredLadder, (), (version, doc, expires_at))

inline constexpr Many<MirroredLadder> NewestMirroredLadder{R"sql(-- name: NewestMirroredLadder :many
SELECT version, doc, expires_at
FROM release_ladder
ORDER BY version DESC
LIMIT 1
)sql"};

inline constexpr One<int64_t> MaxLadderVersion{R"sql(-- name: MaxLadderVersion :one
SELECT coalesce(max(version), 0)::bigint FROM release_ladder
)sql"};

struct InsertReleaseLadderParams {
  int64_t version = 0;
  Bytes doc, sig;
  Time expires_at{};
};
BOOST_DESCRIBE_STRUCT(InsertReleaseLadderParams, (), (version, doc, sig, expires_at))

inline constexpr Exec<InsertReleaseLadderParams> InsertReleaseLadder{
    R"sql(-- name: InsertReleaseLadder :exec
INSERT INTO release_ladder (version, doc, sig, expires_at) VALUES ($1, $2, $3, $4)
)sql"};

struct InsertReleaseFloorParams {
  std::string component, version, manifest_url;
  Time canary_at{}, early_at{}, main_at{}, late_at{};
  int64_t ladder_version = 0;
};
BOOST_DESCRIBE_STRUCT(InsertReleaseFloorParams, (),
                      (component, version, manifest_url, canary_at, early_at, main_at, late_at,
                       ladder_version))

// 1 when added; 0 when a row of that release with the same four dates exists,
// whatever ladder version added it.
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

struct LiveOverridesParams {
  std::string org_id;
  Time now{};
};
BOOST_DESCRIBE_STRUCT(LiveOverridesParams, (), (org_id, now))

struct LiveOverride {
  std::string component, ring, version;
  Time expires_at{};
  bool noted = false;
};
BOOST_DESCRIBE_STRUCT(LiveOverride, (), (component, ring, version, expires_at, noted))

inline constexpr Many<LiveOverride, LiveOverridesParams> ListLiveOverrides{
    R"sql(-- name: ListLiveOverrides :many
SELECT component, ring, version, expires_at, (noted_at IS NOT NULL) AS noted
FROM release_overrides
WHERE org_id = $1 AND expires_at > $2
ORDER BY component, ring
)sql"};

struct OverrideKey {
  std::string org_id, component, ring;
};
BOOST_DESCRIBE_STRUCT(OverrideKey, (), (org_id, component, ring))

inline constexpr ExecRows<OverrideKey> DeleteReleaseOverride{
    R"sql(-- name: DeleteReleaseOverride :execrows
DELETE FROM release_overrides WHERE org_id = $1 AND component = $2 AND ring = $3
)sql"};

struct NoteOverrideParams {
  std::string org_id, component, ring;
  Time noted_at{};
};
BOOST_DESCRIBE_STRUCT(NoteOverrideParams, (), (org_id, component, ring, noted_at))

inline constexpr ExecRows<NoteOverrideParams> NoteReleaseOverride{
    R"sql(-- name: NoteReleaseOverride :execrows
UPDATE release_overrides SET noted_at = $4
WHERE org_id = $1 AND component = $2 AND ring = $3 AND noted_at IS NULL
)sql"};

}  // namespace korvel::store::db
