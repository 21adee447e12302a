// The release statements: an org's suppressions of a version on one
// ring, the drop of a live per-ring override, the overrides as listed, the
// instance-wide halts (a live one per component and version, the database's
// partial unique index deciding between two concurrent halts) and the
// newest mirrored rings membership.
// Constant descriptors run with Do() of store/db/statement.h.
#pragma once

#include <boost/describe.hpp>
#include <string>
#include <vector>

#include "base/timefmt.h"
#include "store/db/statement.h"

namespace korvel::store::db {

struct ReleaseSuppressionParams {
  std::string org_id;
  std::string component;
  std::string ring;
  std::string version;
};
BOOST_DESCRIBE_STRUCT(ReleaseSuppressionParams, (), (org_id, component, ring, version))

// Does nothing when the row exists.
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

struct DropLiveReleaseOverrideParams {
  std::string org_id;
  std::string component;
  std::string ring;
  Time now{};
};
BOOST_DESCRIBE_STRUCT(DropLiveReleaseOverrideParams, (), (org_id, component, ring, now))

struct DroppedReleaseOverride {
  std::string version;
  std::string signing_level;
  Time expires_at{};
  bool operator==(const DroppedReleaseOverride&) const = default;
};
BOOST_DESCRIBE_STRUCT(DroppedReleaseOverride, (), (version, signing_level, expires_at))

// An override that already expired is left alone: no row then.
inline constexpr One<DroppedReleaseOverride, DropLiveReleaseOverrideParams> DropLiveReleaseOverride{
    R"sql(-- name: DropLiveReleaseOverride :one
DELETE FROM release_overrides
WHERE org_id = $1 AND component = $2 AND ring = $3 AND expires_at > $4
RETURNING version, signing_level, expires_at
)sql"};

struct ListedReleaseOverride {
  std::string component;
  std::string ring;
  std::string version;
  std::string signing_level;
  Time expires_at{};
  bool operator==(const ListedReleaseOverride&) const = default;
};
BOOST_DESCRIBE_STRUCT(ListedReleaseOverride, (),
                      (component, ring, version, signing_level, expires_at))

// Expired ones included.
inline constexpr Many<ListedReleaseOverride, std::string> ListReleaseOverrides{
    R"sql(-- name: ListReleaseOverrides :many
SELECT component, ring, version, signing_level, expires_at
FROM release_overrides
WHERE org_id = $1
ORDER BY component, ring
)sql"};

struct InsertReleaseHaltParams {
  std::string component;
  std::string version;
  std::string halted_by;
};
BOOST_DESCRIBE_STRUCT(InsertReleaseHaltParams, (), (component, version, halted_by))

// No row when a live halt of the component and version exists.
inline constexpr ExecRows<InsertReleaseHaltParams> InsertReleaseHalt{
    R"sql(-- name: InsertReleaseHalt :execrows
INSERT INTO release_halts (component, version, halted_by)
VALUES ($1, $2, $3)
ON CONFLICT (component, version) WHERE lifted_at IS NULL DO NOTHING
)sql"};

struct LiftReleaseHaltParams {
  std::string component;
  std::string version;
  std::string lifted_by;
};
BOOST_DESCRIBE_STRUCT(LiftReleaseHaltParams, (), (component, version, lifted_by))

inline constexpr ExecRows<LiftReleaseHaltParams> LiftReleaseHalt{
    R"sql(-- name: LiftReleaseHalt :execrows
UPDATE release_halts
SET lifted_by = $3, lifted_at = now()
WHERE component = $1 AND version = $2 AND lifted_at IS NULL
)sql"};

struct RingMembershipRow {
  int64_t version = 0;
  std::vector<std::string> canary_orgs;
  std::vector<std::string> canary_kids;
  Time expires_at{};
  bool operator==(const RingMembershipRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(RingMembershipRow, (), (version, canary_orgs, canary_kids, expires_at))

// The newest stored membership; none when nothing was mirrored yet.
inline constexpr Many<RingMembershipRow> NewestRingMembership{
    R"sql(-- name: NewestRingMembership :many
SELECT version, canary_orgs, canary_kids, expires_at
FROM ring_membership
ORDER BY version DESC
LIMIT 1
)sql"};

struct LiveReleaseOverrideParams {
  std::string org_id;
  std::string component;
  std::string ring;
  Time now{};
};
BOOST_DESCRIBE_STRUCT(LiveReleaseOverrideParams, (), (org_id, component, ring, now))

struct LiveReleaseOverride {
  std::string version;
  std::string manifest_url;
  std::string signing_level;
};
BOOST_DESCRIBE_STRUCT(LiveReleaseOverride, (), (version, manifest_url, signing_level))

// The org's unexpired pin of a component on a ring name.
inline constexpr One<LiveReleaseOverride, LiveReleaseOverrideParams> GetLiveReleaseOverride{
    R"sql(-- name: GetLiveReleaseOverride :one
SELECT version, manifest_url, signing_level
FROM release_overrides
WHERE org_id = $1 AND component = $2 AND ring = $3 AND expires_at > $4
)sql"};

struct ReleaseFloorParams {
  std::string component;
  std::string ring;  // canary, early, main or late
  Time now{};
};
BOOST_DESCRIBE_STRUCT(ReleaseFloorParams, (), (component, ring, now))

struct ReleaseFloorRow {
  std::string version;
  std::string manifest_url;
};
BOOST_DESCRIBE_STRUCT(ReleaseFloorRow, (), (version, manifest_url))

// The component's floor rows whose date for the ring is not after now, in
// the order they were mirrored.
inline constexpr Many<ReleaseFloorRow, ReleaseFloorParams> ListReleaseFloorReached{
    R"sql(-- name: ListReleaseFloorReached :many
SELECT version, manifest_url
FROM release_floor
WHERE component = $1
  AND CASE $2::text WHEN 'canary' THEN canary_at WHEN 'early' THEN early_at
                    WHEN 'late' THEN late_at ELSE main_at END <= $3
ORDER BY ladder_version, created_at, version
)sql"};

struct CanaryMemberParams {
  std::string org_id;
  std::string kid;
};
BOOST_DESCRIBE_STRUCT(CanaryMemberParams, (), (org_id, kid))

// Whether the org or key is named by the newest rings version, unexpired.
inline constexpr One<bool, CanaryMemberParams> IsCanaryMember{
    R"sql(-- name: IsCanaryMember :one
SELECT count(*) > 0
FROM ring_membership
WHERE version = (SELECT max(version) FROM ring_membership)
  AND expires_at > now()
  AND ($1 = ANY (canary_orgs) OR $2 = ANY (canary_kids))
)sql"};

struct ReleaseWithheldRow {
  bool halted = false;
  bool suppressed = false;
};
BOOST_DESCRIBE_STRUCT(ReleaseWithheldRow, (), (halted, suppressed))

// Whether a live halt holds the version back everywhere, and whether the
// org suppressed it on the ring.
inline constexpr One<ReleaseWithheldRow, ReleaseSuppressionParams> ReleaseWithheld{
    R"sql(-- name: ReleaseWithheld :one
SELECT EXISTS (SELECT 1 FROM release_halts
               WHERE component = $2 AND version = $4 AND lifted_at IS NULL) AS halted,
       EXISTS (SELECT 1 FROM release_suppressions
               WHERE org_id = $1 AND component = $2 AND ring = $3 AND version = $4) AS suppressed
)sql"};

inline constexpr One<std::string, std::string> GetOrgRing{R"sql(-- name: GetOrgRing :one
SELECT ring FROM orgs WHERE id = $1
)sql"};

}  // namespace korvel::store::db
