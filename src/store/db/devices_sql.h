// The statement texts of store/db/devices.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/devices.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

// Each constant pairs one SQL text with the C++ types of its row and its parameters. The wrapper
// matches the tag on the text's first line: One for a single row, Many for a list, Exec for a
// plain write, and ExecRows for a write whose row count matters. Apart from the final insert lists
// and joins, statements name the org as $1 in their WHERE clause, so an id alone does not reach a
// row. Several updates carry their precondition in the WHERE clause, which makes check and write
// one step, and time stamps use now(), which Postgres fixes at the start of the transaction.
inline constexpr One<Device, OrgNamedDevice> GetDevice{R"sql(-- name: GetDevice :one
SELECT id, org_id, kid, kind, name, hostname, status, groups, zone, posture, profiles, v6_addr,
       v4_addr, host_pub, host_pub_next, allow_rekey, caps, agent, health, tls_serving, last_seen,
       last_claim, status_at, dormant_after, site_id, ring, join_code, created_at, updated_at,
       transport, handoff_ready, have, edge_live_since, seen_from, seen_from_at
FROM devices
WHERE org_id = $1 AND id = $2
)sql"};

// The five statements that return a Device spell out the same column list, so a column added to
// that type has to be added to each of them.
inline constexpr One<Device, OrgKey> GetDeviceByKid{R"sql(-- name: GetDeviceByKid :one
SELECT id, org_id, kid, kind, name, hostname, status, groups, zone, posture, profiles, v6_addr,
       v4_addr, host_pub, host_pub_next, allow_rekey, caps, agent, health, tls_serving, last_seen,
       last_claim, status_at, dormant_after, site_id, ring, join_code, created_at, updated_at,
       transport, handoff_ready, have, edge_live_since, seen_from, seen_from_at
FROM devices
WHERE org_id = $1 AND kid = $2
)sql"};

// The archive keeps the former device as JSON in the row column, so the key is compared as text
// taken out with ->>. A bare count yields one row even when nothing matches, so an unknown key
// reads as 0, not as a missing row.
inline constexpr One<int64_t, OrgKey> CountArchivedDevicesByKid{
    R"sql(-- name: CountArchivedDevicesByKid :one
SELECT count(*) FROM devices_archive
WHERE org_id = $1 AND row->>'kid' = $2
)sql"};

// FOR UPDATE holds the row lock until the transaction ends, so a read, a decision and a write made
// on this device in one transaction cannot interleave with another writer. A plain GetDevice gives
// no such hold.
inline constexpr One<Device, OrgNamedDevice> GetDeviceForUpdate{
    R"sql(-- name: GetDeviceForUpdate :one
SELECT id, org_id, kid, kind, name, hostname, status, groups, zone, posture, profiles, v6_addr,
       v4_addr, host_pub, host_pub_next, allow_rekey, caps, agent, health, tls_serving, last_seen,
       last_claim, status_at, dormant_after, site_id, ring, join_code, created_at, updated_at,
       transport, handoff_ready, have, edge_live_since, seen_from, seen_from_at
FROM devices
WHERE org_id = $1 AND id = $2
FOR UPDATE
)sql"};

// The id breaks ties between equal names, which keeps the order stable from one call to the next.
inline constexpr Many<Device, OrgID> ListDevices{R"sql(-- name: ListDevices :many
SELECT id, org_id, kid, kind, name, hostname, status, groups, zone, posture, profiles, v6_addr,
       v4_addr, host_pub, host_pub_next, allow_rekey, caps, agent, health, tls_serving, last_seen,
       last_claim, status_at, dormant_after, site_id, ring, join_code, created_at, updated_at,
       transport, handoff_ready, have, edge_live_since, seen_from, seen_from_at
FROM devices
WHERE org_id = $1
ORDER BY name, id
)sql"};

// The sort is the same as in ListDevices, so the result is that list with rows left out and never
// reordered. The kinds are spelled out, so a kind missing from the list is not returned even when
// the device is active.
inline constexpr Many<Device, std::string> ListEdgeDevices{R"sql(-- name: ListEdgeDevices :many
SELECT id, org_id, kid, kind, name, hostname, status, groups, zone, posture, profiles, v6_addr,
       v4_addr, host_pub, host_pub_next, allow_rekey, caps, agent, health, tls_serving, last_seen,
       last_claim, status_at, dormant_after, site_id, ring, join_code, created_at, updated_at,
       transport, handoff_ready, have, edge_live_since, seen_from, seen_from_at
FROM devices
WHERE org_id = $1 AND status = 'active'
  AND kind IN ('relay', 'gateway', 'lighthouse', 'fedlighthouse')
ORDER BY name, id
)sql"};

// A target is 'device:' followed by the id. The prefix is seven characters, so substr from
// position 8 gives the id. DISTINCT folds several names of one device into one row, and the test
// on d.org_id drops a target that belongs to another org. Status is not filtered.
inline constexpr Many<NamedDevice, std::string> ListNamedDevices{
    R"sql(-- name: ListNamedDevices :many
SELECT DISTINCT d.id, d.status, d.v6_addr
FROM names n JOIN devices d ON d.id = substr(n.target, 8)
WHERE n.org_id = $1 AND n.target LIKE 'device:%' AND d.org_id = $1
ORDER BY d.id
)sql"};

// Columns left out here, such as transport, allow_rekey and status_at, take their defaults from
// the table.
inline constexpr Exec<InsertDeviceParams> InsertDevice{R"sql(-- name: InsertDevice :exec
INSERT INTO devices
  (id, org_id, kid, kind, name, hostname, status, groups, zone, posture, profiles, v6_addr,
   v4_addr, host_pub, caps, agent, join_code)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17)
)sql"};

// status and status_at are written together, so the stamp tells since when the status has been
// held.
inline constexpr Exec<SetDeviceStatusParams> SetDeviceStatus{R"sql(-- name: SetDeviceStatus :exec
UPDATE devices SET status = $3, status_at = now()
WHERE org_id = $1 AND id = $2
)sql"};

// The arrays are replaced whole, not merged, so a caller that changes one field has to pass the
// current values of the others. The name is the last parameter, after the profiles.
inline constexpr Exec<SetDevicePolicyParams> SetDevicePolicy{R"sql(-- name: SetDevicePolicy :exec
UPDATE devices SET groups = $3, zone = $4, posture = $5, profiles = $6, name = $7
WHERE org_id = $1 AND id = $2
)sql"};

inline constexpr Exec<SetDeviceGroupsParams> SetDeviceGroups{R"sql(-- name: SetDeviceGroups :exec
UPDATE devices SET groups = $3
WHERE org_id = $1 AND id = $2
)sql"};

// Storing the key also drops the pending key and withdraws the permission to rekey, so one grant
// of allow_rekey covers one change.
inline constexpr Exec<SetDeviceHostKeyParams> SetDeviceHostKey{R"sql(-- name: SetDeviceHostKey :exec
UPDATE devices SET host_pub = $3, host_pub_next = NULL, allow_rekey = false
WHERE org_id = $1 AND id = $2
)sql"};

inline constexpr Exec<SetDeviceClaimParams> SetDeviceClaim{R"sql(-- name: SetDeviceClaim :exec
UPDATE devices SET last_claim = $3
WHERE org_id = $1 AND id = $2
)sql"};

// The test on 'bridge' limits the move to a device still in that state. On a device already at
// 'v1' it matches nothing, so repeating it is harmless, though the caller gets no row count to
// tell the two apart.
inline constexpr Exec<OrgAndId> CompleteDeviceHandoff{
    R"sql(-- name: CompleteDeviceHandoff :exec
UPDATE devices SET transport = 'v1', handoff_ready = false
WHERE org_id = $1 AND id = $2 AND transport = 'bridge'
)sql"};

// The address is set once: a row that already has one does not match. The caller learns this from
// the count, 1 for a write and 0 for an address already present or an unknown device.
inline constexpr ExecRows<SetDeviceV4AddrParams> SetDeviceV4Addr{
    R"sql(-- name: SetDeviceV4Addr :execrows
UPDATE devices SET v4_addr = $3, updated_at = now()
WHERE org_id = $1 AND id = $2 AND v4_addr IS NULL
)sql"};

// Only the first call stamps the time. Later calls match no row and return 0, so edge_live_since
// keeps the first moment.
inline constexpr ExecRows<OrgAndId> LatchSiteRelayLive{R"sql(-- name: LatchSiteRelayLive :execrows
UPDATE devices SET edge_live_since = now()
WHERE org_id = $1 AND id = $2 AND edge_live_since IS NULL
)sql"};

// All four reported columns are overwritten on each check-in, so a report without one of them
// clears the earlier value instead of keeping it.
inline constexpr Exec<RecordCheckinParams> RecordCheckin{R"sql(-- name: RecordCheckin :exec
UPDATE devices SET last_seen = now(), caps = $3, agent = $4, health = $5, have = $6
WHERE org_id = $1 AND id = $2
)sql"};

inline constexpr Exec<RecordSeenFromParams> RecordSeenFrom{R"sql(-- name: RecordSeenFrom :exec
UPDATE devices SET seen_from = $3, seen_from_at = now()
WHERE org_id = $1 AND id = $2
)sql"};

// t is the time the caller gives, while created_at is left to the table. The roll-ups below filter
// on created_at, not on t.
inline constexpr Exec<InsertEventParams> InsertEvent{R"sql(-- name: InsertEvent :exec
INSERT INTO events (org_id, device_id, t, code, detail)
VALUES ($1, $2, $3, $4, $5)
)sql"};

// used and revoked are not among the columns, so a new code starts from the table's defaults,
// unused and not revoked.
inline constexpr Exec<InsertJoinCodeParams> InsertJoinCode{R"sql(-- name: InsertJoinCode :exec
INSERT INTO join_codes
  (hash, org_id, kind, created_by, groups, zone, posture, profiles, cap, expires_at,
   require_approval, bound_kind, bound_name, creator_role, bound_site)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15)
)sql"};

inline constexpr One<JoinCode, OrgAndHash> GetJoinCode{R"sql(-- name: GetJoinCode :one
SELECT hash, org_id, kind, created_by, groups, zone, posture, profiles, cap, used, expires_at,
       require_approval, bound_kind, bound_name, revoked, created_at, updated_at, creator_role,
       bound_host, placement_id, host_sig, bound_site
FROM join_codes
WHERE org_id = $1 AND hash = $2
)sql"};

inline constexpr Many<JoinCode, std::string> ListJoinCodes{R"sql(-- name: ListJoinCodes :many
SELECT hash, org_id, kind, created_by, groups, zone, posture, profiles, cap, used, expires_at,
       require_approval, bound_kind, bound_name, revoked, created_at, updated_at, creator_role,
       bound_host, placement_id, host_sig, bound_site
FROM join_codes
WHERE org_id = $1
ORDER BY created_at
)sql"};

// Limit, expiry and revocation are tested in the same UPDATE that counts the use, so two callers
// cannot both take the last one: the second waits for the row lock and then has its conditions
// checked again. With cap 2, used goes 0 to 1 to 2, and a third call finds 2 < 2 false. The
// returned used already includes this redemption. No row means refused, without saying which
// condition failed.
inline constexpr One<JoinCode, OrgAndHash> RedeemJoinCode{R"sql(-- name: RedeemJoinCode :one
UPDATE join_codes SET used = used + 1
WHERE org_id = $1 AND hash = $2 AND used < cap AND expires_at > now() AND NOT revoked
RETURNING hash, org_id, kind, created_by, groups, zone, posture, profiles, cap, used, expires_at,
          require_approval, bound_kind, bound_name, revoked, created_at, updated_at, creator_role,
          bound_host, placement_id, host_sig, bound_site
)sql"};

// The row stays and can still be read with GetJoinCode; only redemption tests the flag.
inline constexpr Exec<OrgAndHash> RevokeJoinCode{R"sql(-- name: RevokeJoinCode :exec
UPDATE join_codes SET revoked = true
WHERE org_id = $1 AND hash = $2
)sql"};

inline constexpr Exec<InsertJoinCodeRingParams> InsertJoinCodeRing{
    R"sql(-- name: InsertJoinCodeRing :exec
INSERT INTO join_code_rings (hash, org_id, ring)
VALUES ($1, $2, $3)
)sql"};

// The ring sits in its own table, so a code without one gives no row here rather than an empty
// text.
inline constexpr One<std::string, OrgAndHash> GetJoinCodeRing{R"sql(-- name: GetJoinCodeRing :one
SELECT ring
FROM join_code_rings
WHERE org_id = $1 AND hash = $2
)sql"};

inline constexpr Many<ListJoinCodeRingsRow, std::string> ListJoinCodeRings{
    R"sql(-- name: ListJoinCodeRings :many
SELECT hash, ring
FROM join_code_rings
WHERE org_id = $1
)sql"};

inline constexpr Exec<InsertAddrLeaseParams> InsertAddrLease{R"sql(-- name: InsertAddrLease :exec
INSERT INTO addr_leases (org_id, addr, device_id, purpose)
VALUES ($1, $2, $3, $4)
)sql"};

// One call covers all the device's leases that are not yet held. The NULL test keeps an earlier
// hold, so a repeated call cannot move its end.
inline constexpr Exec<HoldDeviceLeasesParams> HoldDeviceLeases{R"sql(-- name: HoldDeviceLeases :exec
UPDATE addr_leases SET held_until = $3
WHERE org_id = $1 AND device_id = $2 AND held_until IS NULL
)sql"};

// The lower bound is inclusive. A code without events in the range has no row, and an empty code
// list matches nothing. devices counts each device once per code, while n counts every event.
inline constexpr Many<RollupEventCodesRow, RollupEventCodesParams> RollupEventCodes{
    R"sql(-- name: RollupEventCodes :many
SELECT code, count(DISTINCT device_id)::integer AS devices, count(*)::integer AS n,
       max(created_at)::timestamptz AS newest
FROM events
WHERE org_id = $1 AND created_at >= $2 AND code = ANY($3::text[])
GROUP BY code
ORDER BY code
)sql"};

// Grouping by d.id alone while selecting other device columns is accepted by Postgres only because
// id is the primary key of devices. held_at is the newest matching event, and a device whose
// events all precede $2 is left out.
inline constexpr Many<HeldWithoutLighthouseRow, HeldWithoutLighthouseParams> HeldWithoutLighthouse{
    R"sql(-- name: HeldWithoutLighthouse :many
SELECT d.id, d.name, d.status, d.last_seen, d.health, max(e.created_at)::timestamptz AS held_at
FROM events e
JOIN devices d ON d.org_id = e.org_id AND d.id = e.device_id
WHERE e.org_id = $1 AND e.code = 'apply_held_without_lighthouse' AND e.created_at >= $2
GROUP BY d.id
ORDER BY d.id
)sql"};

inline constexpr Many<DeviceDrift, std::string> ListDeviceDrift{R"sql(-- name: ListDeviceDrift :many
SELECT org_id, device_id, kind, desired_fp, observed_fp, drift_since, offered_at, created_at,
       updated_at
FROM device_drift
WHERE org_id = $1
)sql"};

// drift_since is missing from the update on purpose of the key: a finding that persists keeps the
// time of its first insert while fingerprints and offer follow the latest call. The time starts
// afresh only once DeleteDeviceDrift has removed the row.
inline constexpr Exec<UpsertDeviceDriftParams> UpsertDeviceDrift{
    R"sql(-- name: UpsertDeviceDrift :exec
INSERT INTO device_drift (org_id, device_id, kind, desired_fp, observed_fp, drift_since, offered_at)
VALUES ($1, $2, $3, $4, $5, $6, $7)
ON CONFLICT (org_id, device_id, kind) DO UPDATE
SET desired_fp = EXCLUDED.desired_fp, observed_fp = EXCLUDED.observed_fp,
    offered_at = EXCLUDED.offered_at
)sql"};

inline constexpr Exec<DeleteDeviceDriftParams> DeleteDeviceDrift{
    R"sql(-- name: DeleteDeviceDrift :exec
DELETE FROM device_drift
WHERE org_id = $1 AND device_id = $2 AND kind = $3
)sql"};

// $6 fills both ends of the span on the first insert. A repeat can only widen it, whatever order
// reports arrive in, while detail comes from the latest call even if that call carries the older
// time.
inline constexpr Exec<RecordReleaseFailureParams> RecordReleaseFailure{
    R"sql(-- name: RecordReleaseFailure :exec
INSERT INTO release_failures
  (org_id, device_id, component, version, counter, first_at, last_at, detail)
VALUES ($1, $2, $3, $4, $5, $6, $6, $7)
ON CONFLICT (org_id, device_id, component, version, counter) DO UPDATE
SET first_at = least(release_failures.first_at, EXCLUDED.first_at),
    last_at = greatest(release_failures.last_at, EXCLUDED.last_at),
    detail = EXCLUDED.detail
)sql"};

// $3 is the number of rows kept per device, counted over all components and versions together. The
// counter decides between rows with the same last_at. A limit of 0 empties the subquery, so all
// the device's rows go.
inline constexpr Exec<TrimReleaseFailuresParams> TrimReleaseFailures{
    R"sql(-- name: TrimReleaseFailures :exec
DELETE FROM release_failures
WHERE org_id = $1 AND device_id = $2
  AND (component, version, counter) NOT IN (
    SELECT component, version, counter
    FROM release_failures
    WHERE org_id = $1 AND device_id = $2
    ORDER BY last_at DESC, counter DESC
    LIMIT $3)
)sql"};

// The ordered array_agg with [1] picks the detail of the newest failure in each group. The limit
// applies after sorting, so beyond 200 versions those whose last failure is oldest fall away.
inline constexpr Many<ReleaseFailuresByVersionRow, OrgID> ReleaseFailuresByVersion{
    R"sql(-- name: ReleaseFailuresByVersion :many
SELECT component, version, max(counter)::bigint AS counter, count(DISTINCT device_id) AS devices,
       min(first_at)::timestamptz AS first_at, max(last_at)::timestamptz AS last_at,
       (array_agg(detail ORDER BY last_at DESC, counter DESC))[1]::text AS detail
FROM release_failures
WHERE org_id = $1
GROUP BY component, version
ORDER BY max(last_at) DESC
LIMIT 200
)sql"};

// A device without its own ring counts under the org's. An absent agent report or field becomes an
// empty text, so such devices still form a group. Grouping is by position because a bare ring
// would refer to the input columns, not to the combined value.
inline constexpr Many<DeviceVersionCensusRow, OrgID> DeviceVersionCensus{
    R"sql(-- name: DeviceVersionCensus :many
SELECT coalesce(d.ring, o.ring)::text AS ring,
       coalesce(d.agent->>'version', '')::text AS agent_version,
       coalesce(d.agent->>'dadaze', '')::text AS dadaze_version,
       count(*) AS devices
FROM devices d
JOIN orgs o ON o.id = d.org_id
WHERE d.org_id = $1 AND d.status = 'active'
GROUP BY 1, 2, 3
ORDER BY 1, 2, 3
)sql"};

}  // namespace korvel::store::db::sql
