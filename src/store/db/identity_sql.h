// The statement texts of store/db/identity.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/identity.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

// Keeps one identity_activity row per org, device and hour, and reads and deletes those rows by
// hour; the host name search reads devices alone. The three counters are upserts on that same key:
// the first event of an hour inserts the row with its own column at 1 and a later one adds 1,
// whichever counter came first. Placeholders are numbered in the order of the params struct's
// members, so the two must change together.
inline constexpr Exec<IdentityDeviceHourParams> CountIdentityCheckin{
    R"sql(-- name: CountIdentityCheckin :exec
INSERT INTO identity_activity (org_id, device_id, hour, checkins)
VALUES ($1, $2, $3, 1)
ON CONFLICT (org_id, device_id, hour) DO UPDATE
SET checkins = identity_activity.checkins + 1
)sql"};

inline constexpr One<int32_t, IdentityDeviceHourParams> CountIdentityReplay{
    R"sql(-- name: CountIdentityReplay :one
INSERT INTO identity_activity (org_id, device_id, hour, replays)
VALUES ($1, $2, $3, 1)
ON CONFLICT (org_id, device_id, hour) DO UPDATE
SET replays = identity_activity.replays + 1
RETURNING replays
)sql"};

inline constexpr One<int32_t, IdentityDeviceHourParams> CountIdentityBlockedCert{
    R"sql(-- name: CountIdentityBlockedCert :one
INSERT INTO identity_activity (org_id, device_id, hour, blocked_cert_checkins)
VALUES ($1, $2, $3, 1)
ON CONFLICT (org_id, device_id, hour) DO UPDATE
SET blocked_cert_checkins = identity_activity.blocked_cert_checkins + 1
RETURNING blocked_cert_checkins
)sql"};

// The left join keeps the activity of a deleted device, and coalesce gives it '' because the row's
// name cannot hold null. With $3 at 5 a row of 5 check-ins is listed and one of 4 is not.
inline constexpr Many<IdentityActivitySinceRow, IdentityActivitySinceParams> IdentityActivitySince{
    R"sql(-- name: IdentityActivitySince :many
SELECT a.device_id, coalesce(d.name, '')::text AS name, a.hour, a.replays, a.checkins,
       a.blocked_cert_checkins
FROM identity_activity a
LEFT JOIN devices d ON d.org_id = a.org_id AND d.id = a.device_id
WHERE a.org_id = $1
  AND a.hour >= $2
  AND (a.replays > 0
       OR a.blocked_cert_checkins > 0
       OR ($3::int > 0 AND a.checkins >= $3::int))
ORDER BY a.hour, a.device_id
)sql"};

// Strictly before the cut-off, the complement of the >= in IdentityActivitySince.
inline constexpr Exec<PruneIdentityActivityParams> PruneIdentityActivity{
    R"sql(-- name: PruneIdentityActivity :exec
DELETE FROM identity_activity
WHERE org_id = $1 AND hour < $2
)sql"};

// A device whose agent lacks the key yields null from ->> and so never matches.
inline constexpr Many<DevicesWithHostnameRow, DevicesWithHostnameParams> DevicesWithHostname{
    R"sql(-- name: DevicesWithHostname :many
SELECT id, name
FROM devices
WHERE org_id = $1
  AND id <> $2
  AND agent->>'hostname' = $3::text
  AND status NOT IN ('revoked', 'decommissioned', 'moved', 'forgotten')
ORDER BY id
LIMIT 10
)sql"};

}  // namespace korvel::store::db::sql
