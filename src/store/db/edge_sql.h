// The statement texts of store/db/edge.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/edge.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

// A placement that no device has joined has a NULL device_id and is left out. With no ORDER BY,
// callers can't rely on row order.
inline constexpr Many<EdgePlacedRow, OrgID> ListEdgePlaced{
    R"sql(-- name: ListEdgePlaced :many
SELECT device_id, id, kind, port, host_id, live_since, probe_ok_since
FROM edge_placements
WHERE org_id = $1 AND device_id IS NOT NULL
)sql"};

inline constexpr One<EdgeHostRow, DeviceID> GetEdgeHostRow{
    R"sql(-- name: GetEdgeHostRow :one
SELECT device_id, org_id, kid, role, public_v4, public_v6, port_lo, port_hi, cap, mem_pct,
       instances, last_report
FROM edge_hosts
WHERE device_id = $1
)sql"};

inline constexpr Many<EdgeHostRow> ListEdgeHostRows{R"sql(-- name: ListEdgeHostRows :many
SELECT device_id, org_id, kid, role, public_v4, public_v6, port_lo, port_hi, cap, mem_pct,
       instances, last_report
FROM edge_hosts
ORDER BY device_id
)sql"};

// On conflict org_id and kid keep the values of the first insert, while the other columns follow
// the latest report. The report time is the database's now(), the start of the transaction.
inline constexpr Exec<UpsertEdgeHostParams> UpsertEdgeHost{R"sql(-- name: UpsertEdgeHost :exec
INSERT INTO edge_hosts (device_id, org_id, kid, role, public_v4, public_v6, port_lo, port_hi, cap,
                        mem_pct, instances, last_report)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, now())
ON CONFLICT (device_id) DO UPDATE
SET role = EXCLUDED.role, public_v4 = EXCLUDED.public_v4, public_v6 = EXCLUDED.public_v6,
    port_lo = EXCLUDED.port_lo, port_hi = EXCLUDED.port_hi, cap = EXCLUDED.cap,
    mem_pct = EXCLUDED.mem_pct, instances = EXCLUDED.instances, last_report = now()
)sql"};

// A NULL code reads as an empty string. There is no org filter, so the host gets its placements of
// every org.
inline constexpr Many<HostPlacementRow, std::string> ListHostPlacements{
    R"sql(-- name: ListHostPlacements :many
SELECT id, org_id, kind, name, v6_addr, v4_addr, port, image, coalesce(code, ''), restart_seq
FROM edge_placements
WHERE host_id = $1
ORDER BY id
)sql"};

// The column list is shared with LockOrgPlacements and ListOrgPlacements, which fill the same
// PlacementRow: change all three together.
inline constexpr Many<PlacementRow> ListPlacementRows{R"sql(-- name: ListPlacementRows :many
SELECT id, org_id, host_id, kind, name, image, rollout_state, prev_image, port, device_id,
       code_hash, code_expires, rollout_at, rollout_baseline, created_at, live_since, restart_seq,
       restart_requested_at, v6_addr, probe_fails
FROM edge_placements
ORDER BY id
)sql"};

// Run it inside a transaction, which holds the row locks until it ends. Locking in id order keeps
// two callers for the same org from deadlocking on each other's rows.
inline constexpr Many<PlacementRow, std::string> LockOrgPlacements{
    R"sql(-- name: LockOrgPlacements :many
SELECT id, org_id, host_id, kind, name, image, rollout_state, prev_image, port, device_id,
       code_hash, code_expires, rollout_at, rollout_baseline, created_at, live_since, restart_seq,
       restart_requested_at, v6_addr, probe_fails
FROM edge_placements
WHERE org_id = $1
ORDER BY id
FOR UPDATE
)sql"};

// Takes no locks, so rows may change before the caller acts on them; a read that leads to a write
// belongs with LockOrgPlacements.
inline constexpr Many<PlacementRow, OrgID> ListOrgPlacements{
    R"sql(-- name: ListOrgPlacements :many
SELECT id, org_id, host_id, kind, name, image, rollout_state, prev_image, port, device_id,
       code_hash, code_expires, rollout_at, rollout_baseline, created_at, live_since, restart_seq,
       restart_requested_at, v6_addr, probe_fails
FROM edge_placements
WHERE org_id = $1
ORDER BY id
)sql"};

// The subqueries keep the result at one row per org: without grants the count is 0, and without
// the setting the last column is NULL. A grant whose not_after equals $2 no longer counts.
inline constexpr One<ReconcileOrgRow, OrgAndTime> GetReconcileOrg{
    R"sql(-- name: GetReconcileOrg :one
SELECT o.handle, o.status, o.render_profile, o.v6_prefix, o.v4_prefix,
       (SELECT count(*) FROM grants g
        WHERE g.org_id = o.id AND g.state = 'active' AND g.not_after > $2),
       (SELECT s.value::text FROM org_settings s WHERE s.org_id = o.id AND s.key = 'hosted_relay')
FROM orgs o WHERE o.id = $1
)sql"};

inline constexpr Many<int64_t, std::string> ListHostPorts{R"sql(-- name: ListHostPorts :many
SELECT port FROM edge_ports WHERE host = $1
)sql"};

inline constexpr Exec<EdgePortParams> InsertEdgePort{R"sql(-- name: InsertEdgePort :exec
INSERT INTO edge_ports (host, port, org_id, kind) VALUES ($1, $2, $3, $4)
)sql"};

inline constexpr Exec<DeleteEdgePortParams> DeleteEdgePort{R"sql(-- name: DeleteEdgePort :exec
DELETE FROM edge_ports WHERE org_id = $1 AND host = $2 AND port = $3
)sql"};

inline constexpr Exec<InsertPlacementParams> InsertPlacement{R"sql(-- name: InsertPlacement :exec
INSERT INTO edge_placements (id, org_id, host_id, kind, name, port, v6_addr, v4_addr, image)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)
)sql"};

// Codes with used above 0 stay as they are; RevokePlacementCodes takes those too.
inline constexpr Exec<OrgAndId> RevokeUnusedPlacementCodes{
    R"sql(-- name: RevokeUnusedPlacementCodes :exec
UPDATE join_codes SET revoked = true
WHERE org_id = $1 AND kind = 'placement' AND placement_id = $2 AND used = 0 AND NOT revoked
)sql"};

inline constexpr Exec<OrgAndId> RevokePlacementCodes{
    R"sql(-- name: RevokePlacementCodes :exec
UPDATE join_codes SET revoked = true
WHERE org_id = $1 AND kind = 'placement' AND placement_id = $2
)sql"};

// The literal kind and the placement_id are what both revoke statements match on. Literals use no
// parameter number, so expires_at is $4 although it stands sixth.
inline constexpr Exec<InsertPlacementCodeParams> InsertPlacementCode{
    R"sql(-- name: InsertPlacementCode :exec
INSERT INTO join_codes (hash, org_id, kind, created_by, cap, expires_at, bound_kind, bound_name,
                        bound_host, placement_id)
VALUES ($1, $2, 'placement', $3, 1, $4, $5, $6, $7, $8)
)sql"};

// Code, hash and expiry change in one statement, so no reader sees a new code beside an old hash.
inline constexpr Exec<SetPlacementCodeParams> SetPlacementCode{
    R"sql(-- name: SetPlacementCode :exec
UPDATE edge_placements SET code = $3, code_hash = $4, code_expires = $5
WHERE org_id = $1 AND id = $2
)sql"};

// Clearing device_id takes the row out of ListEdgePlaced, and clearing live_since lets
// MarkPlacementLive set it afresh for the next device.
inline constexpr Exec<OrgAndId> ResetPlacementDevice{
    R"sql(-- name: ResetPlacementDevice :exec
UPDATE edge_placements SET device_id = NULL, live_since = NULL, echo_fails = 0, echo_ok_at = NULL
WHERE org_id = $1 AND id = $2
)sql"};

inline constexpr Exec<OrgAndId> DeletePlacement{R"sql(-- name: DeletePlacement :exec
DELETE FROM edge_placements WHERE org_id = $1 AND id = $2
)sql"};

// The id of OrgAndId is matched against device_id here, not against a row's own id as in
// DeletePlacement.
inline constexpr Exec<OrgAndId> DeletePlacementLeases{
    R"sql(-- name: DeletePlacementLeases :exec
DELETE FROM addr_leases WHERE org_id = $1 AND device_id = $2
)sql"};

// Keeps the first time: marked at 10:00, a call with 10:05 changes nothing until
// ClearPlacementLive or ResetPlacementDevice has emptied the column.
inline constexpr Exec<PlacementAtParams> MarkPlacementLive{
    R"sql(-- name: MarkPlacementLive :exec
UPDATE edge_placements SET live_since = $3
WHERE org_id = $1 AND id = $2 AND live_since IS NULL
)sql"};

inline constexpr Exec<OrgAndId> ClearPlacementLive{
    R"sql(-- name: ClearPlacementLive :exec
UPDATE edge_placements SET live_since = NULL
WHERE org_id = $1 AND id = $2
)sql"};

// The sequence is stored as passed, not incremented: two callers that both read 4 would both write
// 5. Reading through LockOrgPlacements in the same transaction prevents that.
inline constexpr Exec<SetRestartSeqParams> SetPlacementRestart{
    R"sql(-- name: SetPlacementRestart :exec
UPDATE edge_placements SET restart_seq = $3, restart_requested_at = $4
WHERE org_id = $1 AND id = $2
)sql"};

// Restarts are read from the audit log, so the verb and the actor prefixes must match what is
// written there. An entry exactly at $2 is left out.
inline constexpr Many<Time, OrgRestartTimesParams> OrgRoleRestartTimes{
    R"sql(-- name: OrgRoleRestartTimes :many
SELECT ts FROM audit
WHERE org_id = $1 AND verb = 'edge.placement.restart' AND actor NOT LIKE 'operator:%'
  AND actor NOT LIKE 'system:%' AND ts > $2
ORDER BY ts DESC
)sql"};

// Gives no row between rollouts. Without a LIMIT, it counts on at most one rollout being in the
// running state.
inline constexpr One<RolloutRow> GetRunningRollout{R"sql(-- name: GetRunningRollout :one
SELECT id, digest, state, batch, started_by, detail, created_at, updated_at
FROM edge_rollouts WHERE state = 'running'
)sql"};

inline constexpr One<RolloutRow, int64_t> GetRollout{R"sql(-- name: GetRollout :one
SELECT id, digest, state, batch, started_by, detail, created_at, updated_at
FROM edge_rollouts WHERE id = $1
)sql"};

// Latest means the highest id, whatever the state; created_at plays no part.
inline constexpr One<RolloutRow> GetLatestRollout{R"sql(-- name: GetLatestRollout :one
SELECT id, digest, state, batch, started_by, detail, created_at, updated_at
FROM edge_rollouts ORDER BY id DESC LIMIT 1
)sql"};

inline constexpr Many<RolloutRow> ListRolloutRows{R"sql(-- name: ListRolloutRows :many
SELECT id, digest, state, batch, started_by, detail, created_at, updated_at
FROM edge_rollouts ORDER BY id DESC
)sql"};

inline constexpr One<RolloutRow, InsertRolloutParams> InsertRollout{
    R"sql(-- name: InsertRollout :one
INSERT INTO edge_rollouts (digest, state, batch, started_by) VALUES ($1, 'running', $2, $3)
RETURNING id, digest, state, batch, started_by, detail, created_at, updated_at
)sql"};

// PostgreSQL runs the marks update although the main statement never refers to it. Both updates
// succeed or fail together, so a rollout's state and its marks' outcome get the same $2.
inline constexpr Exec<EndRolloutParams> EndRollout{R"sql(-- name: EndRollout :exec
WITH marks AS (
  UPDATE edge_release_marks SET outcome = $2 WHERE rollout_id = $1
)
UPDATE edge_rollouts SET state = $2, detail = $3 WHERE id = $1
)sql"};

// Without GROUP BY an empty table still gives one row, with zero counts and a NULL time. Of 10
// placements, 6 on image $1 with 2 of those restarting, the counts are 10, 4 and 2.
inline constexpr One<RolloutCountsRow, std::string> RolloutCounts{
    R"sql(-- name: RolloutCounts :one
SELECT count(*),
       count(*) FILTER (WHERE image = $1 AND rollout_state <> 'restarting'),
       count(*) FILTER (WHERE rollout_state = 'restarting'),
       min(rollout_at) FILTER (WHERE rollout_state = 'restarting')
FROM edge_placements
)sql"};

// The right-hand sides read the old row: moving from A to B leaves prev_image A and image B. A
// second move to B would make prev_image B as well, and RepinPlacement could no longer return to
// A.
inline constexpr Exec<MovePlacementParams> MovePlacement{R"sql(-- name: MovePlacement :exec
UPDATE edge_placements
SET prev_image = image, image = $3, rollout_state = $4,
    rollout_at = CASE WHEN $4 = 'restarting' THEN $5 ELSE rollout_at END,
    rollout_baseline = CASE WHEN $4 = 'restarting' THEN $6 ELSE rollout_baseline END
WHERE org_id = $1 AND id = $2
)sql"};

// Dropping prev_image makes the move final: a later RepinPlacement keeps the current image.
inline constexpr Exec<OrgAndId> SettlePlacement{R"sql(-- name: SettlePlacement :exec
UPDATE edge_placements SET rollout_state = 'idle', prev_image = NULL
WHERE org_id = $1 AND id = $2
)sql"};

// With prev_image A and image B the row returns to A; with prev_image NULL, coalesce keeps B.
inline constexpr Exec<RepinPlacementParams> RepinPlacement{R"sql(-- name: RepinPlacement :exec
UPDATE edge_placements
SET image = coalesce(prev_image, image), prev_image = NULL, rollout_state = $3
WHERE org_id = $1 AND id = $2
)sql"};

// host() strips the netmask, so an address stored with a /64 still matches the same address passed
// bare.
inline constexpr One<bool, IPAddr> IsEdgeHostAddr{R"sql(-- name: IsEdgeHostAddr :one
SELECT EXISTS (SELECT 1 FROM edge_hosts WHERE host(public_v4) = host($1) OR host(public_v6) = host($1))
)sql"};

// Locks devices of any status, in id order against deadlocks. When none has the name, nothing is
// locked.
inline constexpr Many<std::string, DeviceNameParams> LockDevicesNamed{
    R"sql(-- name: LockDevicesNamed :many
SELECT id FROM devices
WHERE org_id = $1 AND kind = $2 AND name = $3
ORDER BY id
FOR UPDATE
)sql"};

// $2 is the device whose predecessors are sought, so it is excluded from its own list.
inline constexpr Many<std::string, PredecessorsParams> ListPredecessors{
    R"sql(-- name: ListPredecessors :many
SELECT id FROM devices
WHERE org_id = $1 AND id <> $2 AND kind = $3 AND name = $4
  AND status IN ('active', 'pending', 'dormant')
ORDER BY id
)sql"};

inline constexpr Many<SiteRelayRow, OrgID> ListSiteRelays{
    R"sql(-- name: ListSiteRelays :many
SELECT id, device_id, public_addr, probe_ok_since, probe_passes, probe_fails
FROM site_relays
WHERE org_id = $1 AND device_id IS NOT NULL
)sql"};

inline constexpr Exec<OrgAndName> DeletePendingSiteRelay{
    R"sql(-- name: DeletePendingSiteRelay :exec
DELETE FROM site_relays
WHERE org_id = $1 AND name = $2 AND device_id IS NULL
)sql"};

// Leaving out device_id makes the row pending, known by name until BindPendingSiteRelay swaps the
// name for a device.
inline constexpr Exec<InsertPendingSiteRelayParams> InsertPendingSiteRelay{
    R"sql(-- name: InsertPendingSiteRelay :exec
INSERT INTO site_relays (id, org_id, name, public_addr)
VALUES ($1, $2, $3, $4)
)sql"};

// A count of 0 means no pending row had that name. Binding clears the name, so a repeated call
// also gives 0.
inline constexpr ExecRows<BindSiteRelayParams> BindPendingSiteRelay{
    R"sql(-- name: BindPendingSiteRelay :execrows
UPDATE site_relays SET device_id = $3, name = NULL
WHERE org_id = $1 AND name = $2 AND device_id IS NULL
)sql"};

// A bound row has no name of its own, so the name is looked up through devices. The newest other
// relay device wins, with id breaking ties; if there is none, the subquery is NULL and 0 rows
// change. Probe results are cleared because they were measured on the former device.
inline constexpr ExecRows<BindSiteRelayParams> HandOverSiteRelay{
    R"sql(-- name: HandOverSiteRelay :execrows
UPDATE site_relays SET device_id = $3, probe_ok_since = NULL, probe_at = NULL,
       probe_rtt_ms = NULL, probe_err = NULL, probe_passes = 0, probe_fails = 0
WHERE id = (
  SELECT s.id FROM site_relays s
  JOIN devices d ON d.org_id = s.org_id AND d.id = s.device_id
  WHERE s.org_id = $1 AND d.id <> $3 AND d.kind = 'relay' AND d.name = $2
    AND d.status IN ('active', 'pending', 'dormant')
  ORDER BY d.created_at DESC, d.id DESC
  LIMIT 1)
)sql"};

// The conflict target's WHERE must fit a partial unique index on bound rows. A repeated address
// leaves the probe history alone, while a new one resets it; either way the existing row keeps its
// id and $1 is unused.
inline constexpr Exec<UpsertSiteRelayParams> UpsertSiteRelayAddr{
    R"sql(-- name: UpsertSiteRelayAddr :exec
INSERT INTO site_relays (id, org_id, device_id, public_addr)
VALUES ($1, $2, $3, $4)
ON CONFLICT (org_id, device_id) WHERE device_id IS NOT NULL DO UPDATE
SET public_addr = EXCLUDED.public_addr, probe_ok_since = NULL, probe_at = NULL,
    probe_rtt_ms = NULL, probe_err = NULL, probe_passes = 0, probe_fails = 0
WHERE site_relays.public_addr <> EXCLUDED.public_addr
)sql"};

inline constexpr Exec<OrgDevice> DeleteSiteRelayOf{
    R"sql(-- name: DeleteSiteRelayOf :exec
DELETE FROM site_relays
WHERE org_id = $1 AND device_id = $2
)sql"};

}  // namespace korvel::store::db::sql
