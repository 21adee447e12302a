// The devices query file: an org's device rows and their check-ins, join codes
// with their bound rings, address leases, device events, drift findings, failed
// releases and the version census. Each statement is one constant descriptor,
// run with Do() of store/db/statement.h; nothing else is kept, so thread-
// safety is the executor's.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/ip.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "store/db/join_code_kind_codec.h"
#include "store/db/models_devices.h"
#include "store/db/models_orgs.h"
#include "store/db/params.h"
#include "store/db/statement.h"

namespace korvel::store::db {

// --- device rows --------------------------------------------------------------

// join_code: absent for a device that enrolled without one.
struct InsertDeviceParams {
  std::string id;
  std::string org_id;
  std::string kid;
  std::string kind;
  std::string name;
  std::string hostname;
  std::string status;
  std::vector<std::string> groups;
  std::string zone;
  std::string posture;
  std::vector<std::string> profiles;
  IPAddr v6_addr;
  std::optional<IPAddr> v4_addr;
  Bytes host_pub;
  std::vector<std::string> caps;
  json::RawJson agent;
  std::optional<Bytes> join_code;
};
BOOST_DESCRIBE_STRUCT(InsertDeviceParams, (),
                      (id, org_id, kid, kind, name, hostname, status, groups, zone, posture,
                       profiles, v6_addr, v4_addr, host_pub, caps, agent, join_code))

struct SetDeviceStatusParams {
  std::string org_id;
  std::string id;
  std::string status;
};
BOOST_DESCRIBE_STRUCT(SetDeviceStatusParams, (), (org_id, id, status))

struct SetDevicePolicyParams {
  std::string org_id;
  std::string id;
  std::vector<std::string> groups;
  std::string zone;
  std::string posture;
  std::vector<std::string> profiles;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(SetDevicePolicyParams, (),
                      (org_id, id, groups, zone, posture, profiles, name))

struct SetDeviceGroupsParams {
  std::string org_id;
  std::string id;
  std::vector<std::string> groups;
};
BOOST_DESCRIBE_STRUCT(SetDeviceGroupsParams, (), (org_id, id, groups))

struct SetDeviceHostKeyParams {
  std::string org_id;
  std::string id;
  Bytes host_pub;
};
BOOST_DESCRIBE_STRUCT(SetDeviceHostKeyParams, (), (org_id, id, host_pub))

// last_claim: empty stores NULL.
struct SetDeviceClaimParams {
  std::string org_id;
  std::string id;
  json::RawJson last_claim;
};
BOOST_DESCRIBE_STRUCT(SetDeviceClaimParams, (), (org_id, id, last_claim))

struct SetDeviceV4AddrParams {
  std::string org_id;
  std::string id;
  std::optional<IPAddr> v4_addr;
};
BOOST_DESCRIBE_STRUCT(SetDeviceV4AddrParams, (), (org_id, id, v4_addr))

// --- check-in recording -------------------------------------------------------

// have: empty stores NULL.
struct RecordCheckinParams {
  std::string org_id;
  std::string id;
  std::vector<std::string> caps;
  json::RawJson agent;
  json::RawJson health;
  json::RawJson have;
};
BOOST_DESCRIBE_STRUCT(RecordCheckinParams, (), (org_id, id, caps, agent, health, have))

struct RecordSeenFromParams {
  std::string org_id;
  std::string id;
  std::optional<IPAddr> seen_from;
};
BOOST_DESCRIBE_STRUCT(RecordSeenFromParams, (), (org_id, id, seen_from))

struct InsertEventParams {
  std::string org_id;
  std::string device_id;
  Time t{};
  std::string code;
  std::string detail;
};
BOOST_DESCRIBE_STRUCT(InsertEventParams, (), (org_id, device_id, t, code, detail))

// --- join codes ---------------------------------------------------------------

struct InsertJoinCodeParams {
  Bytes hash;
  std::string org_id;
  JoinCodeKind kind{};
  std::string created_by;
  std::vector<std::string> groups;
  std::string zone;
  std::string posture;
  std::vector<std::string> profiles;
  int32_t cap = 0;
  Time expires_at{};
  bool require_approval = false;
  std::optional<std::string> bound_kind;
  std::optional<std::string> bound_name;
  std::optional<std::string> creator_role;
  std::optional<std::string> bound_site;
};
BOOST_DESCRIBE_STRUCT(InsertJoinCodeParams, (),
                      (hash, org_id, kind, created_by, groups, zone, posture, profiles, cap,
                       expires_at, require_approval, bound_kind, bound_name, creator_role,
                       bound_site))

struct InsertJoinCodeRingParams {
  Bytes hash;
  std::string org_id;
  std::string ring;
};
BOOST_DESCRIBE_STRUCT(InsertJoinCodeRingParams, (), (hash, org_id, ring))

struct ListJoinCodeRingsRow {
  Bytes hash;
  std::string ring;
  bool operator==(const ListJoinCodeRingsRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ListJoinCodeRingsRow, (), (hash, ring))

// --- address leases -----------------------------------------------------------

struct InsertAddrLeaseParams {
  std::string org_id;
  IPAddr addr;
  std::optional<std::string> device_id;
  std::string purpose;
};
BOOST_DESCRIBE_STRUCT(InsertAddrLeaseParams, (), (org_id, addr, device_id, purpose))

struct HoldDeviceLeasesParams {
  std::string org_id;
  std::optional<std::string> device_id;
  std::optional<Time> held_until;
};
BOOST_DESCRIBE_STRUCT(HoldDeviceLeasesParams, (), (org_id, device_id, held_until))

// --- events -------------------------------------------------------------------

// created_at: the "since" bound; column_3: the event codes.
struct RollupEventCodesParams {
  std::string org_id;
  Time created_at{};
  std::vector<std::string> column_3;
};
BOOST_DESCRIBE_STRUCT(RollupEventCodesParams, (), (org_id, created_at, column_3))

struct RollupEventCodesRow {
  std::string code;
  int32_t devices = 0;
  int32_t n = 0;
  Time newest{};
  bool operator==(const RollupEventCodesRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(RollupEventCodesRow, (), (code, devices, n, newest))

// created_at: the "since" bound.
struct HeldWithoutLighthouseParams {
  std::string org_id;
  Time created_at{};
};
BOOST_DESCRIBE_STRUCT(HeldWithoutLighthouseParams, (), (org_id, created_at))

struct HeldWithoutLighthouseRow {
  std::string id;
  std::string name;
  std::string status;
  std::optional<Time> last_seen;
  json::RawJson health;
  Time held_at{};
  bool operator==(const HeldWithoutLighthouseRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(HeldWithoutLighthouseRow, (), (id, name, status, last_seen, health, held_at))

// --- drift findings -----------------------------------------------------------

struct UpsertDeviceDriftParams {
  std::string org_id;
  std::string device_id;
  std::string kind;
  std::string desired_fp;
  std::string observed_fp;
  Time drift_since{};
  std::optional<Time> offered_at;
};
BOOST_DESCRIBE_STRUCT(UpsertDeviceDriftParams, (),
                      (org_id, device_id, kind, desired_fp, observed_fp, drift_since, offered_at))

struct DeleteDeviceDriftParams {
  std::string org_id;
  std::string device_id;
  std::string kind;
};
BOOST_DESCRIBE_STRUCT(DeleteDeviceDriftParams, (), (org_id, device_id, kind))

// --- release failures and the version census ------------------------------------

struct RecordReleaseFailureParams {
  std::string org_id;
  std::string device_id;
  std::string component;
  std::string version;
  int64_t counter = 0;
  Time first_at{};
  std::string detail;
};
BOOST_DESCRIBE_STRUCT(RecordReleaseFailureParams, (),
                      (org_id, device_id, component, version, counter, first_at, detail))

struct TrimReleaseFailuresParams {
  std::string org_id;
  std::string device_id;
  int32_t limit = 0;
};
BOOST_DESCRIBE_STRUCT(TrimReleaseFailuresParams, (), (org_id, device_id, limit))

struct ReleaseFailuresByVersionRow {
  std::string component;
  std::string version;
  int64_t counter = 0;
  int64_t devices = 0;
  Time first_at{};
  Time last_at{};
  std::string detail;
  bool operator==(const ReleaseFailuresByVersionRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ReleaseFailuresByVersionRow, (),
                      (component, version, counter, devices, first_at, last_at, detail))

struct DeviceVersionCensusRow {
  std::string ring;
  std::string agent_version;
  std::string dadaze_version;
  int64_t devices = 0;
  bool operator==(const DeviceVersionCensusRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(DeviceVersionCensusRow, (), (ring, agent_version, dadaze_version, devices))

// Device rows.
inline constexpr One<Device, OrgAndId> GetDevice{R"sql(-- name: GetDevice :one
SELECT id, org_id, kid, kind, name, hostname, status, groups, zone, posture, profiles, v6_addr,
       v4_addr, host_pub, host_pub_next, allow_rekey, caps, agent, health, tls_serving, last_seen,
       last_claim, status_at, dormant_after, site_id, ring, join_code, created_at, updated_at,
       transport, handoff_ready, have, edge_live_since, seen_from, seen_from_at
FROM devices
WHERE org_id = $1 AND id = $2
)sql"};

inline constexpr One<Device, OrgAndKid> GetDeviceByKid{R"sql(-- name: GetDeviceByKid :one
SELECT id, org_id, kid, kind, name, hostname, status, groups, zone, posture, profiles, v6_addr,
       v4_addr, host_pub, host_pub_next, allow_rekey, caps, agent, health, tls_serving, last_seen,
       last_claim, status_at, dormant_after, site_id, ring, join_code, created_at, updated_at,
       transport, handoff_ready, have, edge_live_since, seen_from, seen_from_at
FROM devices
WHERE org_id = $1 AND kid = $2
)sql"};

// Archived rows of the org whose device carried this key id.
inline constexpr One<int64_t, OrgAndKid> CountArchivedDevicesByKid{
    R"sql(-- name: CountArchivedDevicesByKid :one
SELECT count(*) FROM devices_archive
WHERE org_id = $1 AND row->>'kid' = $2
)sql"};

inline constexpr One<Device, OrgAndId> GetDeviceForUpdate{R"sql(-- name: GetDeviceForUpdate :one
SELECT id, org_id, kid, kind, name, hostname, status, groups, zone, posture, profiles, v6_addr,
       v4_addr, host_pub, host_pub_next, allow_rekey, caps, agent, health, tls_serving, last_seen,
       last_claim, status_at, dormant_after, site_id, ring, join_code, created_at, updated_at,
       transport, handoff_ready, have, edge_live_since, seen_from, seen_from_at
FROM devices
WHERE org_id = $1 AND id = $2
FOR UPDATE
)sql"};

inline constexpr Many<Device, std::string> ListDevices{R"sql(-- name: ListDevices :many
SELECT id, org_id, kid, kind, name, hostname, status, groups, zone, posture, profiles, v6_addr,
       v4_addr, host_pub, host_pub_next, allow_rekey, caps, agent, health, tls_serving, last_seen,
       last_claim, status_at, dormant_after, site_id, ring, join_code, created_at, updated_at,
       transport, handoff_ready, have, edge_live_since, seen_from, seen_from_at
FROM devices
WHERE org_id = $1
ORDER BY name, id
)sql"};

// The active devices a render's device walk reads (relays, gateways,
// lighthouses), in ListDevices' order: an org's endpoints don't enter it.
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

// A device that one of the org's names targets ("device:<id>").
struct NamedDevice {
  std::string id;
  std::string status;
  IPAddr v6_addr;
  bool operator==(const NamedDevice&) const = default;
};
BOOST_DESCRIBE_STRUCT(NamedDevice, (), (id, status, v6_addr))

inline constexpr Many<NamedDevice, std::string> ListNamedDevices{
    R"sql(-- name: ListNamedDevices :many
SELECT DISTINCT d.id, d.status, d.v6_addr
FROM names n JOIN devices d ON d.id = substr(n.target, 8)
WHERE n.org_id = $1 AND n.target LIKE 'device:%' AND d.org_id = $1
ORDER BY d.id
)sql"};

inline constexpr Exec<InsertDeviceParams> InsertDevice{R"sql(-- name: InsertDevice :exec
INSERT INTO devices
  (id, org_id, kid, kind, name, hostname, status, groups, zone, posture, profiles, v6_addr,
   v4_addr, host_pub, caps, agent, join_code)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17)
)sql"};

inline constexpr Exec<SetDeviceStatusParams> SetDeviceStatus{R"sql(-- name: SetDeviceStatus :exec
UPDATE devices SET status = $3, status_at = now()
WHERE org_id = $1 AND id = $2
)sql"};

inline constexpr Exec<SetDevicePolicyParams> SetDevicePolicy{R"sql(-- name: SetDevicePolicy :exec
UPDATE devices SET groups = $3, zone = $4, posture = $5, profiles = $6, name = $7
WHERE org_id = $1 AND id = $2
)sql"};

inline constexpr Exec<SetDeviceGroupsParams> SetDeviceGroups{R"sql(-- name: SetDeviceGroups :exec
UPDATE devices SET groups = $3
WHERE org_id = $1 AND id = $2
)sql"};

inline constexpr Exec<SetDeviceHostKeyParams> SetDeviceHostKey{R"sql(-- name: SetDeviceHostKey :exec
UPDATE devices SET host_pub = $3, host_pub_next = NULL, allow_rekey = false
WHERE org_id = $1 AND id = $2
)sql"};

inline constexpr Exec<SetDeviceClaimParams> SetDeviceClaim{R"sql(-- name: SetDeviceClaim :exec
UPDATE devices SET last_claim = $3
WHERE org_id = $1 AND id = $2
)sql"};

// The step that completes a hand-off: a device still on the bridge
// transport moves to v1 and is no longer ready for a hand-off; any other
// device is left as it is.
inline constexpr Exec<OrgAndId> CompleteDeviceHandoff{
    R"sql(-- name: CompleteDeviceHandoff :exec
UPDATE devices SET transport = 'v1', handoff_ready = false
WHERE org_id = $1 AND id = $2 AND transport = 'bridge'
)sql"};

inline constexpr ExecRows<SetDeviceV4AddrParams> SetDeviceV4Addr{
    R"sql(-- name: SetDeviceV4Addr :execrows
UPDATE devices SET v4_addr = $3, updated_at = now()
WHERE org_id = $1 AND id = $2 AND v4_addr IS NULL
)sql"};

inline constexpr ExecRows<OrgAndId> LatchSiteRelayLive{R"sql(-- name: LatchSiteRelayLive :execrows
UPDATE devices SET edge_live_since = now()
WHERE org_id = $1 AND id = $2 AND edge_live_since IS NULL
)sql"};

// Check-in recording.
inline constexpr Exec<RecordCheckinParams> RecordCheckin{R"sql(-- name: RecordCheckin :exec
UPDATE devices SET last_seen = now(), caps = $3, agent = $4, health = $5, have = $6
WHERE org_id = $1 AND id = $2
)sql"};

inline constexpr Exec<RecordSeenFromParams> RecordSeenFrom{R"sql(-- name: RecordSeenFrom :exec
UPDATE devices SET seen_from = $3, seen_from_at = now()
WHERE org_id = $1 AND id = $2
)sql"};

inline constexpr Exec<InsertEventParams> InsertEvent{R"sql(-- name: InsertEvent :exec
INSERT INTO events (org_id, device_id, t, code, detail)
VALUES ($1, $2, $3, $4, $5)
)sql"};

// Join codes.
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

// One statement: the conditions and the increment cannot be separated, so a
// code is never redeemed more than cap times.
inline constexpr One<JoinCode, OrgAndHash> RedeemJoinCode{R"sql(-- name: RedeemJoinCode :one
UPDATE join_codes SET used = used + 1
WHERE org_id = $1 AND hash = $2 AND used < cap AND expires_at > now() AND NOT revoked
RETURNING hash, org_id, kind, created_by, groups, zone, posture, profiles, cap, used, expires_at,
          require_approval, bound_kind, bound_name, revoked, created_at, updated_at, creator_role,
          bound_host, placement_id, host_sig, bound_site
)sql"};

inline constexpr Exec<OrgAndHash> RevokeJoinCode{R"sql(-- name: RevokeJoinCode :exec
UPDATE join_codes SET revoked = true
WHERE org_id = $1 AND hash = $2
)sql"};

inline constexpr Exec<InsertJoinCodeRingParams> InsertJoinCodeRing{
    R"sql(-- name: InsertJoinCodeRing :exec
INSERT INTO join_code_rings (hash, org_id, ring)
VALUES ($1, $2, $3)
)sql"};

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

// Address leases.
inline constexpr Exec<InsertAddrLeaseParams> InsertAddrLease{R"sql(-- name: InsertAddrLease :exec
INSERT INTO addr_leases (org_id, addr, device_id, purpose)
VALUES ($1, $2, $3, $4)
)sql"};

inline constexpr Exec<HoldDeviceLeasesParams> HoldDeviceLeases{R"sql(-- name: HoldDeviceLeases :exec
UPDATE addr_leases SET held_until = $3
WHERE org_id = $1 AND device_id = $2 AND held_until IS NULL
)sql"};

// Events.
inline constexpr Many<RollupEventCodesRow, RollupEventCodesParams> RollupEventCodes{
    R"sql(-- name: RollupEventCodes :many
SELECT code, count(DISTINCT device_id)::integer AS devices, count(*)::integer AS n,
       max(created_at)::timestamptz AS newest
FROM events
WHERE org_id = $1 AND created_at >= $2 AND code = ANY($3::text[])
GROUP BY code
ORDER BY code
)sql"};

inline constexpr Many<HeldWithoutLighthouseRow, HeldWithoutLighthouseParams> HeldWithoutLighthouse{
    R"sql(-- name: HeldWithoutLighthouse :many
SELECT d.id, d.name, d.status, d.last_seen, d.health, max(e.created_at)::timestamptz AS held_at
FROM events e
JOIN devices d ON d.org_id = e.org_id AND d.id = e.device_id
WHERE e.org_id = $1 AND e.code = 'apply_held_without_lighthouse' AND e.created_at >= $2
GROUP BY d.id
ORDER BY d.id
)sql"};

// Drift findings.
inline constexpr Many<DeviceDrift, std::string> ListDeviceDrift{R"sql(-- name: ListDeviceDrift :many
SELECT org_id, device_id, kind, desired_fp, observed_fp, drift_since, offered_at, created_at,
       updated_at
FROM device_drift
WHERE org_id = $1
)sql"};

// drift_since is kept: the time a drift was first seen survives later findings.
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

// Release failures and the version census.
// A retransmitted report is one row whose span widens.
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

inline constexpr Many<ReleaseFailuresByVersionRow, std::string> ReleaseFailuresByVersion{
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

// A device without a ring of its own follows its org's ring.
inline constexpr Many<DeviceVersionCensusRow, std::string> DeviceVersionCensus{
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

}  // namespace korvel::store::db
