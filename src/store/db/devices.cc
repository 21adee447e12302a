#include "store/db/devices.h"

#include "store/record.h"

namespace korvel::store::db {
namespace {

// --- device rows --------------------------------------------------------------

constexpr std::string_view kGetDevice = R"sql(-- name: GetDevice :one
SELECT id, org_id, kid, kind, name, hostname, status, groups, zone, posture, profiles, v6_addr,
       v4_addr, host_pub, host_pub_next, allow_rekey, caps, agent, health, tls_serving, last_seen,
       last_claim, status_at, dormant_after, site_id, ring, join_code, created_at, updated_at,
       transport, handoff_ready, have, edge_live_since, seen_from, seen_from_at
FROM devices
WHERE org_id = $1 AND id = $2
)sql";

constexpr std::string_view kGetDeviceByKid = R"sql(-- name: GetDeviceByKid :one
SELECT id, org_id, kid, kind, name, hostname, status, groups, zone, posture, profiles, v6_addr,
       v4_addr, host_pub, host_pub_next, allow_rekey, caps, agent, health, tls_serving, last_seen,
       last_claim, status_at, dormant_after, site_id, ring, join_code, created_at, updated_at,
       transport, handoff_ready, have, edge_live_since, seen_from, seen_from_at
FROM devices
WHERE org_id = $1 AND kid = $2
)sql";

constexpr std::string_view kGetDeviceForUpdate = R"sql(-- name: GetDeviceForUpdate :one
SELECT id, org_id, kid, kind, name, hostname, status, groups, zone, posture, profiles, v6_addr,
       v4_addr, host_pub, host_pub_next, allow_rekey, caps, agent, health, tls_serving, last_seen,
       last_claim, status_at, dormant_after, site_id, ring, join_code, created_at, updated_at,
       transport, handoff_ready, have, edge_live_since, seen_from, seen_from_at
FROM devices
WHERE org_id = $1 AND id = $2
FOR UPDATE
)sql";

constexpr std::string_view kListDevices = R"sql(-- name: ListDevices :many
SELECT id, org_id, kid, kind, name, hostname, status, groups, zone, posture, profiles, v6_addr,
       v4_addr, host_pub, host_pub_next, allow_rekey, caps, agent, health, tls_serving, last_seen,
       last_claim, status_at, dormant_after, site_id, ring, join_code, created_at, updated_at,
       transport, handoff_ready, have, edge_live_since, seen_from, seen_from_at
FROM devices
WHERE org_id = $1
ORDER BY name, id
)sql";

constexpr std::string_view kInsertDevice = R"sql(-- name: InsertDevice :exec
INSERT INTO devices
  (id, org_id, kid, kind, name, hostname, status, groups, zone, posture, profiles, v6_addr,
   v4_addr, host_pub, caps, agent, join_code)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17)
)sql";

constexpr std::string_view kSetDeviceStatus = R"sql(-- name: SetDeviceStatus :exec
UPDATE devices SET status = $3, status_at = now()
WHERE org_id = $1 AND id = $2
)sql";

constexpr std::string_view kSetDevicePolicy = R"sql(-- name: SetDevicePolicy :exec
UPDATE devices SET groups = $3, zone = $4, posture = $5, profiles = $6, name = $7
WHERE org_id = $1 AND id = $2
)sql";

constexpr std::string_view kSetDeviceGroups = R"sql(-- name: SetDeviceGroups :exec
UPDATE devices SET groups = $3
WHERE org_id = $1 AND id = $2
)sql";

constexpr std::string_view kSetDeviceHostKey = R"sql(-- name: SetDeviceHostKey :exec
UPDATE devices SET host_pub = $3, host_pub_next = NULL, allow_rekey = false
WHERE org_id = $1 AND id = $2
)sql";

constexpr std::string_view kSetDeviceClaim = R"sql(-- name: SetDeviceClaim :exec
UPDATE devices SET last_claim = $3
WHERE org_id = $1 AND id = $2
)sql";

constexpr std::string_view kSetDeviceV4Addr = R"sql(-- name: SetDeviceV4Addr :execrows
UPDATE devices SET v4_addr = $3, updated_at = now()
WHERE org_id = $1 AND id = $2 AND v4_addr IS NULL
)sql";

constexpr std::string_view kLatchSiteRelayLive = R"sql(-- name: LatchSiteRelayLive :execrows
UPDATE devices SET edge_live_since = now()
WHERE org_id = $1 AND id = $2 AND edge_live_since IS NULL
)sql";

// --- check-in recording -------------------------------------------------------

constexpr std::string_view kRecordCheckin = R"sql(-- name: RecordCheckin :exec
UPDATE devices SET last_seen = now(), caps = $3, agent = $4, health = $5, have = $6
WHERE org_id = $1 AND id = $2
)sql";

constexpr std::string_view kRecordSeenFrom = R"sql(-- name: RecordSeenFrom :exec
UPDATE devices SET seen_from = $3, seen_from_at = now()
WHERE org_id = $1 AND id = $2
)sql";

constexpr std::string_view kInsertEvent = R"sql(-- name: InsertEvent :exec
INSERT INTO events (org_id, device_id, t, code, detail)
VALUES ($1, $2, $3, $4, $5)
)sql";

// --- join codes ---------------------------------------------------------------

constexpr std::string_view kInsertJoinCode = R"sql(-- name: InsertJoinCode :exec
INSERT INTO join_codes
  (hash, org_id, kind, created_by, groups, zone, posture, profiles, cap, expires_at,
   require_approval, bound_kind, bound_name, creator_role, bound_site)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15)
)sql";

constexpr std::string_view kGetJoinCode = R"sql(-- name: GetJoinCode :one
SELECT hash, org_id, kind, created_by, groups, zone, posture, profiles, cap, used, expires_at,
       require_approval, bound_kind, bound_name, revoked, created_at, updated_at, creator_role,
       bound_host, placement_id, host_sig, bound_site
FROM join_codes
WHERE org_id = $1 AND hash = $2
)sql";

constexpr std::string_view kListJoinCodes = R"sql(-- name: ListJoinCodes :many
SELECT hash, org_id, kind, created_by, groups, zone, posture, profiles, cap, used, expires_at,
       require_approval, bound_kind, bound_name, revoked, created_at, updated_at, creator_role,
       bound_host, placement_id, host_sig, bound_site
FROM join_codes
WHERE org_id = $1
ORDER BY created_at
)sql";

// One statement: the conditions and the increment cannot be separated, so a
// code is never redeemed more than cap times.
constexpr std::string_view kRedeemJoinCode = R"sql(-- name: RedeemJoinCode :one
UPDATE join_codes SET used = used + 1
WHERE org_id = $1 AND hash = $2 AND used < cap AND expires_at > now() AND NOT revoked
RETURNING hash, org_id, kind, created_by, groups, zone, posture, profiles, cap, used, expires_at,
          require_approval, bound_kind, bound_name, revoked, created_at, updated_at, creator_role,
          bound_host, placement_id, host_sig, bound_site
)sql";

constexpr std::string_view kRevokeJoinCode = R"sql(-- name: RevokeJoinCode :exec
UPDATE join_codes SET revoked = true
WHERE org_id = $1 AND hash = $2
)sql";

constexpr std::string_view kInsertJoinCodeRing = R"sql(-- name: InsertJoinCodeRing :exec
INSERT INTO join_code_rings (hash, org_id, ring)
VALUES ($1, $2, $3)
)sql";

constexpr std::string_view kGetJoinCodeRing = R"sql(-- name: GetJoinCodeRing :one
SELECT ring
FROM join_code_rings
WHERE org_id = $1 AND hash = $2
)sql";

constexpr std::string_view kListJoinCodeRings = R"sql(-- name: ListJoinCodeRings :many
SELECT hash, ring
FROM join_code_rings
WHERE org_id = $1
)sql";

// --- address leases -----------------------------------------------------------

constexpr std::string_view kInsertAddrLease = R"sql(-- name: InsertAddrLease :exec
INSERT INTO addr_leases (org_id, addr, device_id, purpose)
VALUES ($1, $2, $3, $4)
)sql";

constexpr std::string_view kHoldDeviceLeases = R"sql(-- name: HoldDeviceLeases :exec
UPDATE addr_leases SET held_until = $3
WHERE org_id = $1 AND device_id = $2 AND held_until IS NULL
)sql";

// --- events -------------------------------------------------------------------

constexpr std::string_view kRollupEventCodes = R"sql(-- name: RollupEventCodes :many
SELECT code, count(DISTINCT device_id)::integer AS devices, count(*)::integer AS n,
       max(created_at)::timestamptz AS newest
FROM events
WHERE org_id = $1 AND created_at >= $2 AND code = ANY($3::text[])
GROUP BY code
ORDER BY code
)sql";

constexpr std::string_view kHeldWithoutLighthouse = R"sql(-- name: HeldWithoutLighthouse :many
SELECT d.id, d.name, d.status, d.last_seen, d.health, max(e.created_at)::timestamptz AS held_at
FROM events e
JOIN devices d ON d.org_id = e.org_id AND d.id = e.device_id
WHERE e.org_id = $1 AND e.code = 'apply_held_without_lighthouse' AND e.created_at >= $2
GROUP BY d.id
ORDER BY d.id
)sql";

// --- drift findings -----------------------------------------------------------

constexpr std::string_view kListDeviceDrift = R"sql(-- name: ListDeviceDrift :many
SELECT org_id, device_id, kind, desired_fp, observed_fp, drift_since, offered_at, created_at,
       updated_at
FROM device_drift
WHERE org_id = $1
)sql";

// drift_since is kept: the time a drift was first seen survives later findings.
constexpr std::string_view kUpsertDeviceDrift = R"sql(-- name: UpsertDeviceDrift :exec
INSERT INTO device_drift (org_id, device_id, kind, desired_fp, observed_fp, drift_since, offered_at)
VALUES ($1, $2, $3, $4, $5, $6, $7)
ON CONFLICT (org_id, device_id, kind) DO UPDATE
SET desired_fp = EXCLUDED.desired_fp, observed_fp = EXCLUDED.observed_fp,
    offered_at = EXCLUDED.offered_at
)sql";

constexpr std::string_view kDeleteDeviceDrift = R"sql(-- name: DeleteDeviceDrift :exec
DELETE FROM device_drift
WHERE org_id = $1 AND device_id = $2 AND kind = $3
)sql";

// --- release failures and the version census ------------------------------------

// A retransmitted report is one row whose span widens.
constexpr std::string_view kRecordReleaseFailure = R"sql(-- name: RecordReleaseFailure :exec
INSERT INTO release_failures
  (org_id, device_id, component, version, counter, first_at, last_at, detail)
VALUES ($1, $2, $3, $4, $5, $6, $6, $7)
ON CONFLICT (org_id, device_id, component, version, counter) DO UPDATE
SET first_at = least(release_failures.first_at, EXCLUDED.first_at),
    last_at = greatest(release_failures.last_at, EXCLUDED.last_at),
    detail = EXCLUDED.detail
)sql";

constexpr std::string_view kTrimReleaseFailures = R"sql(-- name: TrimReleaseFailures :exec
DELETE FROM release_failures
WHERE org_id = $1 AND device_id = $2
  AND (component, version, counter) NOT IN (
    SELECT component, version, counter
    FROM release_failures
    WHERE org_id = $1 AND device_id = $2
    ORDER BY last_at DESC, counter DESC
    LIMIT $3)
)sql";

constexpr std::string_view kReleaseFailuresByVersion = R"sql(-- name: ReleaseFailuresByVersion :many
SELECT component, version, max(counter)::bigint AS counter, count(DISTINCT device_id) AS devices,
       min(first_at)::timestamptz AS first_at, max(last_at)::timestamptz AS last_at,
       (array_agg(detail ORDER BY last_at DESC, counter DESC))[1]::text AS detail
FROM release_failures
WHERE org_id = $1
GROUP BY component, version
ORDER BY max(last_at) DESC
LIMIT 200
)sql";

// A device without a ring of its own follows its org's ring.
constexpr std::string_view kDeviceVersionCensus = R"sql(-- name: DeviceVersionCensus :many
SELECT coalesce(d.ring, o.ring)::text AS ring,
       coalesce(d.agent->>'version', '')::text AS agent_version,
       coalesce(d.agent->>'dadaze', '')::text AS dadaze_version,
       count(*) AS devices
FROM devices d
JOIN orgs o ON o.id = d.org_id
WHERE d.org_id = $1 AND d.status = 'active'
GROUP BY 1, 2, 3
ORDER BY 1, 2, 3
)sql";

}  // namespace

Result<Device> DevicesQueries::GetDevice(const Context& ctx, const GetDeviceParams& arg) {
  return QueryOne<Device>(ctx, db(), kGetDevice, ParamsOf(arg));
}
Result<Device> DevicesQueries::GetDeviceByKid(const Context& ctx, const GetDeviceByKidParams& arg) {
  return QueryOne<Device>(ctx, db(), kGetDeviceByKid, ParamsOf(arg));
}
Result<Device> DevicesQueries::GetDeviceForUpdate(const Context& ctx,
                                                  const GetDeviceForUpdateParams& arg) {
  return QueryOne<Device>(ctx, db(), kGetDeviceForUpdate, ParamsOf(arg));
}
Result<std::vector<Device>> DevicesQueries::ListDevices(const Context& ctx,
                                                        const std::string& org_id) {
  return QueryMany<Device>(ctx, db(), kListDevices, Args(org_id));
}
Status DevicesQueries::InsertDevice(const Context& ctx, const InsertDeviceParams& arg) {
  return ExecOnly(ctx, db(), kInsertDevice, ParamsOf(arg));
}
Status DevicesQueries::SetDeviceStatus(const Context& ctx, const SetDeviceStatusParams& arg) {
  return ExecOnly(ctx, db(), kSetDeviceStatus, ParamsOf(arg));
}
Status DevicesQueries::SetDevicePolicy(const Context& ctx, const SetDevicePolicyParams& arg) {
  return ExecOnly(ctx, db(), kSetDevicePolicy, ParamsOf(arg));
}
Status DevicesQueries::SetDeviceGroups(const Context& ctx, const SetDeviceGroupsParams& arg) {
  return ExecOnly(ctx, db(), kSetDeviceGroups, ParamsOf(arg));
}
Status DevicesQueries::SetDeviceHostKey(const Context& ctx, const SetDeviceHostKeyParams& arg) {
  return ExecOnly(ctx, db(), kSetDeviceHostKey, ParamsOf(arg));
}
Status DevicesQueries::SetDeviceClaim(const Context& ctx, const SetDeviceClaimParams& arg) {
  return ExecOnly(ctx, db(), kSetDeviceClaim, ParamsOf(arg));
}
Result<int64_t> DevicesQueries::SetDeviceV4Addr(const Context& ctx,
                                                const SetDeviceV4AddrParams& arg) {
  return ExecRows(ctx, db(), kSetDeviceV4Addr, ParamsOf(arg));
}
Result<int64_t> DevicesQueries::LatchSiteRelayLive(const Context& ctx,
                                                   const LatchSiteRelayLiveParams& arg) {
  return ExecRows(ctx, db(), kLatchSiteRelayLive, ParamsOf(arg));
}

Status DevicesQueries::RecordCheckin(const Context& ctx, const RecordCheckinParams& arg) {
  return ExecOnly(ctx, db(), kRecordCheckin, ParamsOf(arg));
}
Status DevicesQueries::RecordSeenFrom(const Context& ctx, const RecordSeenFromParams& arg) {
  return ExecOnly(ctx, db(), kRecordSeenFrom, ParamsOf(arg));
}
Status DevicesQueries::InsertEvent(const Context& ctx, const InsertEventParams& arg) {
  return ExecOnly(ctx, db(), kInsertEvent, ParamsOf(arg));
}

Status DevicesQueries::InsertJoinCode(const Context& ctx, const InsertJoinCodeParams& arg) {
  return ExecOnly(ctx, db(), kInsertJoinCode, ParamsOf(arg));
}
Result<JoinCode> DevicesQueries::GetJoinCode(const Context& ctx, const GetJoinCodeParams& arg) {
  return QueryOne<JoinCode>(ctx, db(), kGetJoinCode, ParamsOf(arg));
}
Result<std::vector<JoinCode>> DevicesQueries::ListJoinCodes(const Context& ctx,
                                                            const std::string& org_id) {
  return QueryMany<JoinCode>(ctx, db(), kListJoinCodes, Args(org_id));
}
Result<JoinCode> DevicesQueries::RedeemJoinCode(const Context& ctx,
                                                const RedeemJoinCodeParams& arg) {
  return QueryOne<JoinCode>(ctx, db(), kRedeemJoinCode, ParamsOf(arg));
}
Status DevicesQueries::RevokeJoinCode(const Context& ctx, const RevokeJoinCodeParams& arg) {
  return ExecOnly(ctx, db(), kRevokeJoinCode, ParamsOf(arg));
}
Status DevicesQueries::InsertJoinCodeRing(const Context& ctx, const InsertJoinCodeRingParams& arg) {
  return ExecOnly(ctx, db(), kInsertJoinCodeRing, ParamsOf(arg));
}
Result<std::string> DevicesQueries::GetJoinCodeRing(const Context& ctx,
                                                    const GetJoinCodeRingParams& arg) {
  return QueryOne<std::string>(ctx, db(), kGetJoinCodeRing, ParamsOf(arg));
}
Result<std::vector<ListJoinCodeRingsRow>> DevicesQueries::ListJoinCodeRings(
    const Context& ctx, const std::string& org_id) {
  return QueryMany<ListJoinCodeRingsRow>(ctx, db(), kListJoinCodeRings, Args(org_id));
}

Status DevicesQueries::InsertAddrLease(const Context& ctx, const InsertAddrLeaseParams& arg) {
  return ExecOnly(ctx, db(), kInsertAddrLease, ParamsOf(arg));
}
Status DevicesQueries::HoldDeviceLeases(const Context& ctx, const HoldDeviceLeasesParams& arg) {
  return ExecOnly(ctx, db(), kHoldDeviceLeases, ParamsOf(arg));
}

Result<std::vector<RollupEventCodesRow>> DevicesQueries::RollupEventCodes(
    const Context& ctx, const RollupEventCodesParams& arg) {
  return QueryMany<RollupEventCodesRow>(ctx, db(), kRollupEventCodes, ParamsOf(arg));
}
Result<std::vector<HeldWithoutLighthouseRow>> DevicesQueries::HeldWithoutLighthouse(
    const Context& ctx, const HeldWithoutLighthouseParams& arg) {
  return QueryMany<HeldWithoutLighthouseRow>(ctx, db(), kHeldWithoutLighthouse, ParamsOf(arg));
}

Result<std::vector<DeviceDrift>> DevicesQueries::ListDeviceDrift(const Context& ctx,
                                                                 const std::string& org_id) {
  return QueryMany<DeviceDrift>(ctx, db(), kListDeviceDrift, Args(org_id));
}
Status DevicesQueries::UpsertDeviceDrift(const Context& ctx, const UpsertDeviceDriftParams& arg) {
  return ExecOnly(ctx, db(), kUpsertDeviceDrift, ParamsOf(arg));
}
Status DevicesQueries::DeleteDeviceDrift(const Context& ctx, const DeleteDeviceDriftParams& arg) {
  return ExecOnly(ctx, db(), kDeleteDeviceDrift, ParamsOf(arg));
}

Status DevicesQueries::RecordReleaseFailure(const Context& ctx,
                                            const RecordReleaseFailureParams& arg) {
  return ExecOnly(ctx, db(), kRecordReleaseFailure, ParamsOf(arg));
}
Status DevicesQueries::TrimReleaseFailures(const Context& ctx,
                                           const TrimReleaseFailuresParams& arg) {
  return ExecOnly(ctx, db(), kTrimReleaseFailures, ParamsOf(arg));
}
Result<std::vector<ReleaseFailuresByVersionRow>> DevicesQueries::ReleaseFailuresByVersion(
    const Context& ctx, const std::string& org_id) {
  return QueryMany<ReleaseFailuresByVersionRow>(ctx, db(), kReleaseFailuresByVersion, Args(org_id));
}
Result<std::vector<DeviceVersionCensusRow>> DevicesQueries::DeviceVersionCensus(
    const Context& ctx, const std::string& org_id) {
  return QueryMany<DeviceVersionCensusRow>(ctx, db(), kDeviceVersionCensus, Args(org_id));
}

const std::vector<NamedStatement>& DevicesQueries::Statements() {
  static const std::vector<NamedStatement> all = {
      {"GetDevice", kGetDevice},
      {"GetDeviceByKid", kGetDeviceByKid},
      {"GetDeviceForUpdate", kGetDeviceForUpdate},
      {"ListDevices", kListDevices},
      {"InsertDevice", kInsertDevice},
      {"SetDeviceStatus", kSetDeviceStatus},
      {"SetDevicePolicy", kSetDevicePolicy},
      {"SetDeviceGroups", kSetDeviceGroups},
      {"SetDeviceHostKey", kSetDeviceHostKey},
      {"SetDeviceClaim", kSetDeviceClaim},
      {"SetDeviceV4Addr", kSetDeviceV4Addr},
      {"LatchSiteRelayLive", kLatchSiteRelayLive},
      {"RecordCheckin", kRecordCheckin},
      {"RecordSeenFrom", kRecordSeenFrom},
      {"InsertEvent", kInsertEvent},
      {"InsertJoinCode", kInsertJoinCode},
      {"GetJoinCode", kGetJoinCode},
      {"ListJoinCodes", kListJoinCodes},
      {"RedeemJoinCode", kRedeemJoinCode},
      {"RevokeJoinCode", kRevokeJoinCode},
      {"InsertJoinCodeRing", kInsertJoinCodeRing},
      {"GetJoinCodeRing", kGetJoinCodeRing},
      {"ListJoinCodeRings", kListJoinCodeRings},
      {"InsertAddrLease", kInsertAddrLease},
      {"HoldDeviceLeases", kHoldDeviceLeases},
      {"RollupEventCodes", kRollupEventCodes},
      {"HeldWithoutLighthouse", kHeldWithoutLighthouse},
      {"ListDeviceDrift", kListDeviceDrift},
      {"UpsertDeviceDrift", kUpsertDeviceDrift},
      {"DeleteDeviceDrift", kDeleteDeviceDrift},
      {"RecordReleaseFailure", kRecordReleaseFailure},
      {"TrimReleaseFailures", kTrimReleaseFailures},
      {"ReleaseFailuresByVersion", kReleaseFailuresByVersion},
      {"DeviceVersionCensus", kDeviceVersionCensus},
  };
  return all;
}

}  // namespace korvel::store::db
