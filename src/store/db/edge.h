// The edge plane's reads and the site relays' statements on the core: an
// org's enrolled placements and their hosts, whether an address is an edge
// host's, and the site_relays rows from declaration (pending, by name) to
// the device's end (bound). Constant descriptors run with Do() of
// store/db/statement.h.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "base/encoding.h"
#include "base/ip.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "store/db/org_status_codec.h"
#include "store/db/params.h"
#include "store/db/placement_kind_codec.h"
#include "store/db/rollout_state_codec.h"
#include "store/db/statement.h"

namespace korvel::store::db {

// One placement of the org that has an enrolled device.
struct EdgePlacedRow {
  std::string device_id;
  std::string id;
  PlacementKind kind{};
  int64_t port = 0;
  std::string host_id;
  std::optional<Time> live_since;
  std::optional<Time> probe_ok_since;
};
BOOST_DESCRIBE_STRUCT(EdgePlacedRow, (),
                      (device_id, id, kind, port, host_id, live_since, probe_ok_since))

inline constexpr Many<EdgePlacedRow, std::string> ListEdgePlaced{
    R"sql(-- name: ListEdgePlaced :many
SELECT device_id, id, kind, port, host_id, live_since, probe_ok_since
FROM edge_placements
WHERE org_id = $1 AND device_id IS NOT NULL
)sql"};

// One edge host row as the reads take it.
struct EdgeHostRow {
  std::string device_id;
  std::string org_id;
  std::string kid;
  std::string role;
  std::optional<IPAddr> public_v4;
  std::optional<IPAddr> public_v6;
  int64_t port_lo = 0;
  int64_t port_hi = 0;
  int64_t cap = 0;
  int64_t mem_pct = 0;
  json::RawJson instances;
  Time last_report{};
};
BOOST_DESCRIBE_STRUCT(EdgeHostRow, (),
                      (device_id, org_id, kid, role, public_v4, public_v6, port_lo, port_hi, cap,
                       mem_pct, instances, last_report))

inline constexpr One<EdgeHostRow, std::string> GetEdgeHostRow{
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

struct UpsertEdgeHostParams {
  std::string device_id;
  std::string org_id;
  std::string kid;
  std::string role;
  std::optional<IPAddr> public_v4;
  std::optional<IPAddr> public_v6;
  int64_t port_lo = 0;
  int64_t port_hi = 0;
  int64_t cap = 0;
  int64_t mem_pct = 0;
  json::RawJson instances;
};
BOOST_DESCRIBE_STRUCT(UpsertEdgeHostParams, (),
                      (device_id, org_id, kid, role, public_v4, public_v6, port_lo, port_hi, cap,
                       mem_pct, instances))

// A repeat report keeps the row's org and key id.
inline constexpr Exec<UpsertEdgeHostParams> UpsertEdgeHost{R"sql(-- name: UpsertEdgeHost :exec
INSERT INTO edge_hosts (device_id, org_id, kid, role, public_v4, public_v6, port_lo, port_hi, cap,
                        mem_pct, instances, last_report)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, now())
ON CONFLICT (device_id) DO UPDATE
SET role = EXCLUDED.role, public_v4 = EXCLUDED.public_v4, public_v6 = EXCLUDED.public_v6,
    port_lo = EXCLUDED.port_lo, port_hi = EXCLUDED.port_hi, cap = EXCLUDED.cap,
    mem_pct = EXCLUDED.mem_pct, instances = EXCLUDED.instances, last_report = now()
)sql"};

// One placement of a host as its placement document shows it.
struct HostPlacementRow {
  std::string id;
  std::string org_id;
  std::string kind;
  std::string name;
  IPAddr v6_addr;
  std::optional<IPAddr> v4_addr;
  int64_t port = 0;
  std::string image;
  std::string code;
  int64_t restart_seq = 0;
};
BOOST_DESCRIBE_STRUCT(HostPlacementRow, (),
                      (id, org_id, kind, name, v6_addr, v4_addr, port, image, code, restart_seq))

inline constexpr Many<HostPlacementRow, std::string> ListHostPlacements{
    R"sql(-- name: ListHostPlacements :many
SELECT id, org_id, kind, name, v6_addr, v4_addr, port, image, coalesce(code, ''), restart_seq
FROM edge_placements
WHERE host_id = $1
ORDER BY id
)sql"};

// --- the placement reconciler's rows -------------------------------------

// One placement as the reconciler, the rollout, the restarts and the views
// read it.
struct PlacementRow {
  std::string id;
  std::string org_id;
  std::string host_id;
  PlacementKind kind{};
  std::string name;
  std::string image;
  PlacementRollout rollout_state{};
  std::optional<std::string> prev_image;
  int64_t port = 0;
  std::optional<std::string> device_id;
  std::optional<Bytes> code_hash;
  std::optional<Time> code_expires;
  std::optional<Time> rollout_at;
  std::optional<double> rollout_baseline;
  Time created_at{};
  std::optional<Time> live_since;
  int64_t restart_seq = 0;
  std::optional<Time> restart_requested_at;
  IPAddr v6_addr;
  int64_t probe_fails = 0;
};
BOOST_DESCRIBE_STRUCT(PlacementRow, (),
                      (id, org_id, host_id, kind, name, image, rollout_state, prev_image, port,
                       device_id, code_hash, code_expires, rollout_at, rollout_baseline, created_at,
                       live_since, restart_seq, restart_requested_at, v6_addr, probe_fails))

// Every placement the transaction sees, by id.
inline constexpr Many<PlacementRow> ListPlacementRows{R"sql(-- name: ListPlacementRows :many
SELECT id, org_id, host_id, kind, name, image, rollout_state, prev_image, port, device_id,
       code_hash, code_expires, rollout_at, rollout_baseline, created_at, live_since, restart_seq,
       restart_requested_at, v6_addr, probe_fails
FROM edge_placements
ORDER BY id
)sql"};

// The org's own placements by id, locked until the transaction ends.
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

inline constexpr Many<PlacementRow, std::string> ListOrgPlacements{
    R"sql(-- name: ListOrgPlacements :many
SELECT id, org_id, host_id, kind, name, image, rollout_state, prev_image, port, device_id,
       code_hash, code_expires, rollout_at, rollout_baseline, created_at, live_since, restart_seq,
       restart_requested_at, v6_addr, probe_fails
FROM edge_placements
WHERE org_id = $1
ORDER BY id
)sql"};

// The org as the reconciler reads it, with how many of its grants are live
// at a time (active, not_after after it) and its stored hosted_relay.
struct ReconcileOrgRow {
  std::string handle;
  OrgStatus status{};
  std::string render_profile;
  IPPrefix v6_prefix;
  std::optional<IPPrefix> v4_prefix;
  int64_t grants = 0;
  std::optional<std::string> hosted_relay;  // the stored value's JSON text
};
BOOST_DESCRIBE_STRUCT(ReconcileOrgRow, (),
                      (handle, status, render_profile, v6_prefix, v4_prefix, grants, hosted_relay))

struct ReconcileOrgParams {
  std::string org_id;
  Time at{};
};
BOOST_DESCRIBE_STRUCT(ReconcileOrgParams, (), (org_id, at))

inline constexpr One<ReconcileOrgRow, ReconcileOrgParams> GetReconcileOrg{
    R"sql(-- name: GetReconcileOrg :one
SELECT o.handle, o.status, o.render_profile, o.v6_prefix, o.v4_prefix,
       (SELECT count(*) FROM grants g
        WHERE g.org_id = o.id AND g.state = 'active' AND g.not_after > $2),
       (SELECT s.value::text FROM org_settings s WHERE s.org_id = o.id AND s.key = 'hosted_relay')
FROM orgs o WHERE o.id = $1
)sql"};

// Every port taken on the host, of every org.
inline constexpr Many<int64_t, std::string> ListHostPorts{R"sql(-- name: ListHostPorts :many
SELECT port FROM edge_ports WHERE host = $1
)sql"};

struct EdgePortParams {
  std::string host;
  int64_t port = 0;
  std::string org_id;
  std::string kind;
};
BOOST_DESCRIBE_STRUCT(EdgePortParams, (), (host, port, org_id, kind))

inline constexpr Exec<EdgePortParams> InsertEdgePort{R"sql(-- name: InsertEdgePort :exec
INSERT INTO edge_ports (host, port, org_id, kind) VALUES ($1, $2, $3, $4)
)sql"};

struct DeleteEdgePortParams {
  std::string org_id;
  std::string host;
  int64_t port = 0;
};
BOOST_DESCRIBE_STRUCT(DeleteEdgePortParams, (), (org_id, host, port))

inline constexpr Exec<DeleteEdgePortParams> DeleteEdgePort{R"sql(-- name: DeleteEdgePort :exec
DELETE FROM edge_ports WHERE org_id = $1 AND host = $2 AND port = $3
)sql"};

struct InsertPlacementParams {
  std::string id;
  std::string org_id;
  std::string host_id;
  std::string kind;
  std::string name;
  int64_t port = 0;
  IPAddr v6_addr;
  std::optional<IPAddr> v4_addr;
  std::string image;
};
BOOST_DESCRIBE_STRUCT(InsertPlacementParams, (),
                      (id, org_id, host_id, kind, name, port, v6_addr, v4_addr, image))

inline constexpr Exec<InsertPlacementParams> InsertPlacement{R"sql(-- name: InsertPlacement :exec
INSERT INTO edge_placements (id, org_id, host_id, kind, name, port, v6_addr, v4_addr, image)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)
)sql"};

struct PlacementKey {
  std::string org_id;
  std::string id;
};
BOOST_DESCRIBE_STRUCT(PlacementKey, (), (org_id, id))

// Every unused placement code of the placement is revoked.
inline constexpr Exec<PlacementKey> RevokeUnusedPlacementCodes{
    R"sql(-- name: RevokeUnusedPlacementCodes :exec
UPDATE join_codes SET revoked = true
WHERE org_id = $1 AND kind = 'placement' AND placement_id = $2 AND used = 0 AND NOT revoked
)sql"};

// Every placement code of the placement, used or not.
inline constexpr Exec<PlacementKey> RevokePlacementCodes{
    R"sql(-- name: RevokePlacementCodes :exec
UPDATE join_codes SET revoked = true
WHERE org_id = $1 AND kind = 'placement' AND placement_id = $2
)sql"};

struct InsertPlacementCodeParams {
  Bytes hash;
  std::string org_id;
  std::string created_by;
  Time expires_at{};
  std::string bound_kind;
  std::string bound_name;
  std::string bound_host;
  std::string placement_id;
};
BOOST_DESCRIBE_STRUCT(InsertPlacementCodeParams, (),
                      (hash, org_id, created_by, expires_at, bound_kind, bound_name, bound_host,
                       placement_id))

inline constexpr Exec<InsertPlacementCodeParams> InsertPlacementCode{
    R"sql(-- name: InsertPlacementCode :exec
INSERT INTO join_codes (hash, org_id, kind, created_by, cap, expires_at, bound_kind, bound_name,
                        bound_host, placement_id)
VALUES ($1, $2, 'placement', $3, 1, $4, $5, $6, $7, $8)
)sql"};

struct SetPlacementCodeParams {
  std::string org_id;
  std::string id;
  std::string code;
  Bytes code_hash;
  Time code_expires{};
};
BOOST_DESCRIBE_STRUCT(SetPlacementCodeParams, (), (org_id, id, code, code_hash, code_expires))

inline constexpr Exec<SetPlacementCodeParams> SetPlacementCode{
    R"sql(-- name: SetPlacementCode :exec
UPDATE edge_placements SET code = $3, code_hash = $4, code_expires = $5
WHERE org_id = $1 AND id = $2
)sql"};

// A re-placed placement waits for a new device.
inline constexpr Exec<PlacementKey> ResetPlacementDevice{
    R"sql(-- name: ResetPlacementDevice :exec
UPDATE edge_placements SET device_id = NULL, live_since = NULL, echo_fails = 0, echo_ok_at = NULL
WHERE org_id = $1 AND id = $2
)sql"};

inline constexpr Exec<PlacementKey> DeletePlacement{R"sql(-- name: DeletePlacement :exec
DELETE FROM edge_placements WHERE org_id = $1 AND id = $2
)sql"};

// The address leases a placement owns (its id stands in device_id).
inline constexpr Exec<PlacementKey> DeletePlacementLeases{
    R"sql(-- name: DeletePlacementLeases :exec
DELETE FROM addr_leases WHERE org_id = $1 AND device_id = $2
)sql"};

struct PlacementAtParams {
  std::string org_id;
  std::string id;
  Time at{};
};
BOOST_DESCRIBE_STRUCT(PlacementAtParams, (), (org_id, id, at))

inline constexpr Exec<PlacementAtParams> MarkPlacementLive{
    R"sql(-- name: MarkPlacementLive :exec
UPDATE edge_placements SET live_since = $3
WHERE org_id = $1 AND id = $2 AND live_since IS NULL
)sql"};

inline constexpr Exec<PlacementKey> ClearPlacementLive{
    R"sql(-- name: ClearPlacementLive :exec
UPDATE edge_placements SET live_since = NULL
WHERE org_id = $1 AND id = $2
)sql"};

struct SetRestartSeqParams {
  std::string org_id;
  std::string id;
  int64_t restart_seq = 0;
  Time at{};
};
BOOST_DESCRIBE_STRUCT(SetRestartSeqParams, (), (org_id, id, restart_seq, at))

inline constexpr Exec<SetRestartSeqParams> SetPlacementRestart{
    R"sql(-- name: SetPlacementRestart :exec
UPDATE edge_placements SET restart_seq = $3, restart_requested_at = $4
WHERE org_id = $1 AND id = $2
)sql"};

// The times of the org's restart requests by its own people (neither the
// operator nor the system) since a time, newest first.
struct OrgRestartTimesParams {
  std::string org_id;
  Time since{};
};
BOOST_DESCRIBE_STRUCT(OrgRestartTimesParams, (), (org_id, since))

inline constexpr Many<Time, OrgRestartTimesParams> OrgRoleRestartTimes{
    R"sql(-- name: OrgRoleRestartTimes :many
SELECT ts FROM audit
WHERE org_id = $1 AND verb = 'edge.placement.restart' AND actor NOT LIKE 'operator:%'
  AND actor NOT LIKE 'system:%' AND ts > $2
ORDER BY ts DESC
)sql"};

// --- rollouts ----------------------------------------------------------------

struct RolloutRow {
  int64_t id = 0;
  std::string digest;
  RolloutState state{};
  int64_t batch = 0;
  std::string started_by;
  std::string detail;
  Time created_at{};
  Time updated_at{};
};
BOOST_DESCRIBE_STRUCT(RolloutRow, (),
                      (id, digest, state, batch, started_by, detail, created_at, updated_at))

inline constexpr One<RolloutRow> GetRunningRollout{R"sql(-- name: GetRunningRollout :one
SELECT id, digest, state, batch, started_by, detail, created_at, updated_at
FROM edge_rollouts WHERE state = 'running'
)sql"};

inline constexpr One<RolloutRow, int64_t> GetRollout{R"sql(-- name: GetRollout :one
SELECT id, digest, state, batch, started_by, detail, created_at, updated_at
FROM edge_rollouts WHERE id = $1
)sql"};

inline constexpr One<RolloutRow> GetLatestRollout{R"sql(-- name: GetLatestRollout :one
SELECT id, digest, state, batch, started_by, detail, created_at, updated_at
FROM edge_rollouts ORDER BY id DESC LIMIT 1
)sql"};

inline constexpr Many<RolloutRow> ListRolloutRows{R"sql(-- name: ListRolloutRows :many
SELECT id, digest, state, batch, started_by, detail, created_at, updated_at
FROM edge_rollouts ORDER BY id DESC
)sql"};

struct InsertRolloutParams {
  std::string digest;
  int64_t batch = 0;
  std::string started_by;
};
BOOST_DESCRIBE_STRUCT(InsertRolloutParams, (), (digest, batch, started_by))

inline constexpr One<RolloutRow, InsertRolloutParams> InsertRollout{
    R"sql(-- name: InsertRollout :one
INSERT INTO edge_rollouts (digest, state, batch, started_by) VALUES ($1, 'running', $2, $3)
RETURNING id, digest, state, batch, started_by, detail, created_at, updated_at
)sql"};

struct EndRolloutParams {
  int64_t id = 0;
  RolloutState state{};
  std::string detail;
};
BOOST_DESCRIBE_STRUCT(EndRolloutParams, (), (id, state, detail))

// The rollout ends, and so does every release mark tied to it.
inline constexpr Exec<EndRolloutParams> EndRollout{R"sql(-- name: EndRollout :exec
WITH marks AS (
  UPDATE edge_release_marks SET outcome = $2 WHERE rollout_id = $1
)
UPDATE edge_rollouts SET state = $2, detail = $3 WHERE id = $1
)sql"};

// The progress counts of a digest over every placement.
struct RolloutCountsRow {
  int64_t total = 0;
  int64_t done = 0;
  int64_t in_flight = 0;
  std::optional<Time> oldest;
};
BOOST_DESCRIBE_STRUCT(RolloutCountsRow, (), (total, done, in_flight, oldest))

inline constexpr One<RolloutCountsRow, std::string> RolloutCounts{
    R"sql(-- name: RolloutCounts :one
SELECT count(*),
       count(*) FILTER (WHERE image = $1 AND rollout_state <> 'restarting'),
       count(*) FILTER (WHERE rollout_state = 'restarting'),
       min(rollout_at) FILTER (WHERE rollout_state = 'restarting')
FROM edge_placements
)sql"};

// The placement's rollout updates, each with (org id, placement id) first.
struct MovePlacementParams {
  std::string org_id;
  std::string id;
  std::string image;
  PlacementRollout state{};
  std::optional<Time> at;
  std::optional<double> baseline;
};
BOOST_DESCRIBE_STRUCT(MovePlacementParams, (), (org_id, id, image, state, at, baseline))

// The current image is kept as the previous one; a direct move keeps the
// move time and baseline as they were.
inline constexpr Exec<MovePlacementParams> MovePlacement{R"sql(-- name: MovePlacement :exec
UPDATE edge_placements
SET prev_image = image, image = $3, rollout_state = $4,
    rollout_at = CASE WHEN $4 = 'restarting' THEN $5 ELSE rollout_at END,
    rollout_baseline = CASE WHEN $4 = 'restarting' THEN $6 ELSE rollout_baseline END
WHERE org_id = $1 AND id = $2
)sql"};

inline constexpr Exec<PlacementKey> SettlePlacement{R"sql(-- name: SettlePlacement :exec
UPDATE edge_placements SET rollout_state = 'idle', prev_image = NULL
WHERE org_id = $1 AND id = $2
)sql"};

struct RepinPlacementParams {
  std::string org_id;
  std::string id;
  PlacementRollout state{};
};
BOOST_DESCRIBE_STRUCT(RepinPlacementParams, (), (org_id, id, state))

// Back to the previous image where one is kept.
inline constexpr Exec<RepinPlacementParams> RepinPlacement{R"sql(-- name: RepinPlacement :exec
UPDATE edge_placements
SET image = coalesce(prev_image, image), prev_image = NULL, rollout_state = $3
WHERE org_id = $1 AND id = $2
)sql"};

// Some edge host declares the address as its public IPv4 or IPv6 address.
inline constexpr One<bool, IPAddr> IsEdgeHostAddr{R"sql(-- name: IsEdgeHostAddr :one
SELECT EXISTS (SELECT 1 FROM edge_hosts WHERE host(public_v4) = host($1) OR host(public_v6) = host($1))
)sql"};

// --- site-node latches ------------------------------------------------------

struct DeviceNameParams {
  std::string org_id;
  std::string kind;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(DeviceNameParams, (), (org_id, kind, name))

// Every device of the org of that kind and name, locked in id order.
inline constexpr Many<std::string, DeviceNameParams> LockDevicesNamed{
    R"sql(-- name: LockDevicesNamed :many
SELECT id FROM devices
WHERE org_id = $1 AND kind = $2 AND name = $3
ORDER BY id
FOR UPDATE
)sql"};

struct PredecessorsParams {
  std::string org_id;
  std::string id;
  std::string kind;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(PredecessorsParams, (), (org_id, id, kind, name))

// The org's other devices of the kind and name that are still around.
inline constexpr Many<std::string, PredecessorsParams> ListPredecessors{
    R"sql(-- name: ListPredecessors :many
SELECT id FROM devices
WHERE org_id = $1 AND id <> $2 AND kind = $3 AND name = $4
  AND status IN ('active', 'pending', 'dormant')
ORDER BY id
)sql"};

// One bound site relay row as read.
struct SiteRelayRow {
  std::string id;
  std::string device_id;
  std::string public_addr;
  std::optional<Time> probe_ok_since;
  int64_t probe_passes = 0;
  int64_t probe_fails = 0;
};
BOOST_DESCRIBE_STRUCT(SiteRelayRow, (),
                      (id, device_id, public_addr, probe_ok_since, probe_passes, probe_fails))

inline constexpr Many<SiteRelayRow, std::string> ListSiteRelays{
    R"sql(-- name: ListSiteRelays :many
SELECT id, device_id, public_addr, probe_ok_since, probe_passes, probe_fails
FROM site_relays
WHERE org_id = $1 AND device_id IS NOT NULL
)sql"};

struct SiteRelayNameParams {
  std::string org_id;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(SiteRelayNameParams, (), (org_id, name))

inline constexpr Exec<SiteRelayNameParams> DeletePendingSiteRelay{
    R"sql(-- name: DeletePendingSiteRelay :exec
DELETE FROM site_relays
WHERE org_id = $1 AND name = $2 AND device_id IS NULL
)sql"};

struct InsertPendingSiteRelayParams {
  std::string id;
  std::string org_id;
  std::string name;
  std::string public_addr;
};
BOOST_DESCRIBE_STRUCT(InsertPendingSiteRelayParams, (), (id, org_id, name, public_addr))

inline constexpr Exec<InsertPendingSiteRelayParams> InsertPendingSiteRelay{
    R"sql(-- name: InsertPendingSiteRelay :exec
INSERT INTO site_relays (id, org_id, name, public_addr)
VALUES ($1, $2, $3, $4)
)sql"};

struct BindSiteRelayParams {
  std::string org_id;
  std::string name;
  std::string device_id;
};
BOOST_DESCRIBE_STRUCT(BindSiteRelayParams, (), (org_id, name, device_id))

// The pending row of the name becomes the device's.
inline constexpr ExecRows<BindSiteRelayParams> BindPendingSiteRelay{
    R"sql(-- name: BindPendingSiteRelay :execrows
UPDATE site_relays SET device_id = $3, name = NULL
WHERE org_id = $1 AND name = $2 AND device_id IS NULL
)sql"};

// The row of the newest other relay device of that name that is still
// around (active, pending or dormant) moves to the device with a fresh
// probe state: a re-enrolled relay keeps its declared address.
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

struct UpsertSiteRelayParams {
  std::string id;
  std::string org_id;
  std::string device_id;
  std::string public_addr;
};
BOOST_DESCRIBE_STRUCT(UpsertSiteRelayParams, (), (id, org_id, device_id, public_addr))

// A new bound row, or the device's row with the new address and a fresh
// probe state; the same address leaves the row alone.
inline constexpr Exec<UpsertSiteRelayParams> UpsertSiteRelayAddr{
    R"sql(-- name: UpsertSiteRelayAddr :exec
INSERT INTO site_relays (id, org_id, device_id, public_addr)
VALUES ($1, $2, $3, $4)
ON CONFLICT (org_id, device_id) WHERE device_id IS NOT NULL DO UPDATE
SET public_addr = EXCLUDED.public_addr, probe_ok_since = NULL, probe_at = NULL,
    probe_rtt_ms = NULL, probe_err = NULL, probe_passes = 0, probe_fails = 0
WHERE site_relays.public_addr <> EXCLUDED.public_addr
)sql"};

struct SiteRelayDeviceParams {
  std::string org_id;
  std::string device_id;
};
BOOST_DESCRIBE_STRUCT(SiteRelayDeviceParams, (), (org_id, device_id))

inline constexpr Exec<SiteRelayDeviceParams> DeleteSiteRelayOf{
    R"sql(-- name: DeleteSiteRelayOf :exec
DELETE FROM site_relays
WHERE org_id = $1 AND device_id = $2
)sql"};

}  // namespace korvel::store::db
