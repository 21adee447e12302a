#include "store/db/core.h"

#include "store/record.h"

namespace korvel::store::db {
namespace {

// --- sites ------------------------------------------------------------------

constexpr std::string_view kGetSite = R"sql(-- name: GetSite :one
SELECT org_id, id, slug, lan_cidrs, nat_slice, created_at, updated_at, lan_iface, nat64_index,
       nat64_prefix
FROM sites
WHERE org_id = $1 AND id = $2
)sql";

constexpr std::string_view kGetSiteByRef = R"sql(-- name: GetSiteByRef :one
SELECT org_id, id, slug, lan_cidrs, nat_slice, created_at, updated_at, lan_iface, nat64_index,
       nat64_prefix
FROM sites
WHERE org_id = $1 AND (id = $2 OR slug = $2)
ORDER BY (id = $2) DESC
LIMIT 1
)sql";

constexpr std::string_view kListSites = R"sql(-- name: ListSites :many
SELECT org_id, id, slug, lan_cidrs, nat_slice, created_at, updated_at, lan_iface, nat64_index,
       nat64_prefix
FROM sites
WHERE org_id = $1
ORDER BY slug
)sql";

constexpr std::string_view kInsertSite = R"sql(-- name: InsertSite :exec
INSERT INTO sites (org_id, id, slug, lan_cidrs, nat_slice, lan_iface)
VALUES ($1, $2, $3, $4, $5, $6)
)sql";

constexpr std::string_view kSetSiteLanCidrs = R"sql(-- name: SetSiteLanCidrs :execrows
UPDATE sites SET lan_cidrs = $3, updated_at = now()
WHERE org_id = $1 AND id = $2
)sql";

constexpr std::string_view kSetSiteLanIface = R"sql(-- name: SetSiteLanIface :execrows
UPDATE sites SET lan_iface = $3, updated_at = now()
WHERE org_id = $1 AND id = $2
)sql";

constexpr std::string_view kSetSiteNatSlice = R"sql(-- name: SetSiteNatSlice :execrows
UPDATE sites SET nat_slice = $3, updated_at = now()
WHERE org_id = $1 AND id = $2
)sql";

constexpr std::string_view kSetSiteNat64 = R"sql(-- name: SetSiteNat64 :execrows
UPDATE sites SET nat64_index = $3, nat64_prefix = $4, updated_at = now()
WHERE org_id = $1 AND id = $2 AND nat64_index IS NULL
)sql";

constexpr std::string_view kDeletePrefixByPurpose = R"sql(-- name: DeletePrefixByPurpose :execrows
DELETE FROM prefixes
WHERE org_id = $1 AND purpose = $2
)sql";

// --- port profiles ----------------------------------------------------------

constexpr std::string_view kListProfiles = R"sql(-- name: ListProfiles :many
SELECT org_id, name, ports
FROM profiles
WHERE org_id = $1 OR org_id IS NULL
ORDER BY name, org_id NULLS FIRST
)sql";

constexpr std::string_view kUpsertProfile = R"sql(-- name: UpsertProfile :exec
INSERT INTO profiles (org_id, name, ports)
VALUES ($1, $2, $3)
ON CONFLICT (coalesce(org_id, ''), name) DO UPDATE SET ports = EXCLUDED.ports
)sql";

constexpr std::string_view kDeleteProfile = R"sql(-- name: DeleteProfile :execrows
DELETE FROM profiles
WHERE org_id = $1 AND name = $2
)sql";

// --- NAT mappings and allocations ---------------------------------------------

constexpr std::string_view kGetNatMapping = R"sql(-- name: GetNatMapping :one
SELECT org_id, id, site_id, nat_ip, lan_ip, ports, zone, profiles, name, created_at, updated_at,
       family, https, icon
FROM nat_mappings
WHERE org_id = $1 AND id = $2
)sql";

constexpr std::string_view kListNatMappings = R"sql(-- name: ListNatMappings :many
SELECT org_id, id, site_id, nat_ip, lan_ip, ports, zone, profiles, name, created_at, updated_at,
       family, https, icon
FROM nat_mappings
WHERE org_id = $1
ORDER BY site_id, nat_ip
)sql";

constexpr std::string_view kInsertNatMapping = R"sql(-- name: InsertNatMapping :exec
INSERT INTO nat_mappings
  (org_id, id, site_id, nat_ip, lan_ip, ports, zone, profiles, name, family, https, icon)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)
)sql";

constexpr std::string_view kUpdateNatMapping = R"sql(-- name: UpdateNatMapping :execrows
UPDATE nat_mappings
SET name = $3, ports = $4, zone = $5, profiles = $6, https = $7, icon = $8, updated_at = now()
WHERE org_id = $1 AND id = $2
)sql";

constexpr std::string_view kDeleteNatMapping = R"sql(-- name: DeleteNatMapping :execrows
DELETE FROM nat_mappings
WHERE org_id = $1 AND id = $2
)sql";

constexpr std::string_view kInsertNatAllocation = R"sql(-- name: InsertNatAllocation :exec
INSERT INTO nat_allocations (org_id, prefix, statement_hash)
VALUES ($1, $2, $3)
)sql";

constexpr std::string_view kInsertNatAllocationIfFree =
    R"sql(-- name: InsertNatAllocationIfFree :execrows
INSERT INTO nat_allocations (org_id, prefix, statement_hash)
VALUES ($1, $2, NULL)
ON CONFLICT (prefix) DO NOTHING
)sql";

constexpr std::string_view kListNatAllocations = R"sql(-- name: ListNatAllocations :many
SELECT org_id, prefix, statement_hash, created_at
FROM nat_allocations
WHERE org_id = $1
ORDER BY created_at, prefix
)sql";

// --- egress -----------------------------------------------------------------

constexpr std::string_view kListEgressCatalog = R"sql(-- name: ListEgressCatalog :many
SELECT org_id, name, cidrs, notes
FROM egress_catalog
WHERE org_id = $1 OR org_id IS NULL
ORDER BY name
)sql";

constexpr std::string_view kListEgressRows = R"sql(-- name: ListEgressRows :many
SELECT org_id, name, catalog_ref, cidrs, status, anchor_sites, device_scope, created_at,
       updated_at, exit_addrs
FROM egress_rows
WHERE org_id = $1
ORDER BY name
)sql";

// --- firewall rules ---------------------------------------------------------

constexpr std::string_view kInsertFirewallRule = R"sql(-- name: InsertFirewallRule :exec
INSERT INTO firewall_rules
  (org_id, id, direction, ports, proto, from_ca, from_groups, to_zone, to_selector, source,
   created_by)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)
)sql";

constexpr std::string_view kListFirewallRules = R"sql(-- name: ListFirewallRules :many
SELECT org_id, id, direction, ports, proto, from_ca, from_groups, to_zone, to_selector, source,
       created_at, updated_at, created_by
FROM firewall_rules
WHERE org_id = $1
ORDER BY id
)sql";

constexpr std::string_view kDeleteFirewallRule = R"sql(-- name: DeleteFirewallRule :execrows
DELETE FROM firewall_rules
WHERE org_id = $1 AND id = $2
)sql";

// --- network zones ----------------------------------------------------------

constexpr std::string_view kGetNetZone = R"sql(-- name: GetNetZone :one
SELECT org_id, name, takes_profiles, ping, techs_only, shareable, colour, created_at, updated_at
FROM net_zones
WHERE org_id = $1 AND name = $2
FOR SHARE
)sql";

constexpr std::string_view kGetNetZoneForUpdate = R"sql(-- name: GetNetZoneForUpdate :one
SELECT org_id, name, takes_profiles, ping, techs_only, shareable, colour, created_at, updated_at
FROM net_zones
WHERE org_id = $1 AND name = $2
FOR UPDATE
)sql";

constexpr std::string_view kListNetZones = R"sql(-- name: ListNetZones :many
SELECT org_id, name, takes_profiles, ping, techs_only, shareable, colour, created_at, updated_at
FROM net_zones
WHERE org_id = $1
ORDER BY name
)sql";

constexpr std::string_view kInsertNetZone = R"sql(-- name: InsertNetZone :exec
INSERT INTO net_zones (org_id, name, takes_profiles, ping, techs_only, shareable, colour)
VALUES ($1, $2, $3, $4, $5, $6, $7)
)sql";

constexpr std::string_view kUpdateNetZone = R"sql(-- name: UpdateNetZone :exec
UPDATE net_zones
SET takes_profiles = $3, ping = $4, techs_only = $5, shareable = $6, colour = $7
WHERE org_id = $1 AND name = $2
)sql";

constexpr std::string_view kDeleteNetZone = R"sql(-- name: DeleteNetZone :execrows
DELETE FROM net_zones
WHERE org_id = $1 AND name = $2
)sql";

// --- node windows, rings, names ---------------------------------------------

constexpr std::string_view kListNodeWindows = R"sql(-- name: ListNodeWindows :many
SELECT org_id, name, kind, site_id, day, start_time, length_minutes, created_at, updated_at, mac,
       host
FROM node_windows
WHERE org_id = $1
ORDER BY name
)sql";

constexpr std::string_view kUpsertNodeWindow = R"sql(-- name: UpsertNodeWindow :exec
INSERT INTO node_windows (org_id, name, kind, site_id, day, start_time, length_minutes, mac, host)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)
ON CONFLICT (org_id, name) DO UPDATE
SET kind = EXCLUDED.kind, site_id = EXCLUDED.site_id, day = EXCLUDED.day,
    start_time = EXCLUDED.start_time, length_minutes = EXCLUDED.length_minutes,
    mac = EXCLUDED.mac, host = EXCLUDED.host
)sql";

constexpr std::string_view kListRings = R"sql(-- name: ListRings :many
SELECT org_id, name, position, created_at, updated_at
FROM rings
WHERE org_id = $1
ORDER BY position
)sql";

constexpr std::string_view kListNames = R"sql(-- name: ListNames :many
SELECT org_id, label, target, state, published_gen, publish_state, flagged, created_at,
       updated_at, published_value
FROM names
WHERE org_id = $1
ORDER BY label
)sql";

constexpr std::string_view kFlagDeviceNames = R"sql(-- name: FlagDeviceNames :exec
UPDATE names SET flagged = true
WHERE org_id = $1 AND target = $2
)sql";

// --- devices and the device archive -------------------------------------------

constexpr std::string_view kDeleteDevice = R"sql(-- name: DeleteDevice :execrows
DELETE FROM devices
WHERE org_id = $1 AND id = $2
)sql";

constexpr std::string_view kSetDeviceFlags = R"sql(-- name: SetDeviceFlags :exec
UPDATE devices SET tls_serving = $3, allow_rekey = $4, site_id = $5, ring = $6
WHERE org_id = $1 AND id = $2
)sql";

constexpr std::string_view kSetDeviceHostPubNext = R"sql(-- name: SetDeviceHostPubNext :exec
UPDATE devices SET host_pub_next = $3
WHERE org_id = $1 AND id = $2
)sql";

constexpr std::string_view kArchiveDevice = R"sql(-- name: ArchiveDevice :exec
INSERT INTO devices_archive (id, org_id, row, reason, reap_run_id)
VALUES ($1, $2, $3, $4, $5)
)sql";

constexpr std::string_view kGetArchivedDevice = R"sql(-- name: GetArchivedDevice :one
SELECT id, org_id, row, reason, reap_run_id, archived_at, created_at, updated_at
FROM devices_archive
WHERE org_id = $1 AND id = $2
)sql";

constexpr std::string_view kListArchivedDevices = R"sql(-- name: ListArchivedDevices :many
SELECT id,
       coalesce(row->>'name', '')::text AS name,
       coalesce(row->>'hostname', '')::text AS hostname,
       coalesce(row->>'kind', '')::text AS kind,
       coalesce(row->>'status', '')::text AS status,
       coalesce((row->>'status_at')::timestamptz, archived_at)::timestamptz AS status_at,
       reason, reap_run_id, archived_at
FROM devices_archive
WHERE org_id = $1 AND (archived_at, id) < ($2::timestamptz, $3::text)
ORDER BY archived_at DESC, id DESC
LIMIT $4
)sql";

constexpr std::string_view kDeleteArchivedDevice = R"sql(-- name: DeleteArchivedDevice :execrows
DELETE FROM devices_archive
WHERE org_id = $1 AND id = $2
)sql";

constexpr std::string_view kListDeviceLeaseHolds = R"sql(-- name: ListDeviceLeaseHolds :many
SELECT device_id, held_until
FROM addr_leases
WHERE org_id = $1 AND device_id = ANY($2::text[])
)sql";

// --- certificates and the blocklist -------------------------------------------

constexpr std::string_view kListLiveCerts = R"sql(-- name: ListLiveCerts :many
SELECT fp, org_id, ca_id, device_id, subject_kind, host_pub, networks, groups, not_before,
       not_after, issuance_path, state, pem, created_at, updated_at, tech_user, tech_kid
FROM issued_certs
WHERE org_id = $1 AND state IN ('staged', 'live')
ORDER BY not_after
)sql";

constexpr std::string_view kListExpiredCerts = R"sql(-- name: ListExpiredCerts :many
SELECT fp
FROM issued_certs
WHERE org_id = $1 AND not_after < $2
)sql";

// By position: the archive keeps the ledger's column order.
constexpr std::string_view kArchiveCert = R"sql(-- name: ArchiveCert :exec
INSERT INTO issued_certs_archive
SELECT fp, org_id, ca_id, device_id, subject_kind, host_pub, networks, groups, not_before,
       not_after, issuance_path, state, pem, created_at, updated_at, tech_user, tech_kid
FROM issued_certs
WHERE org_id = $1 AND fp = $2 AND subject_kind <> 'probe'
ON CONFLICT DO NOTHING
)sql";

constexpr std::string_view kDeleteCert = R"sql(-- name: DeleteCert :execrows
DELETE FROM issued_certs
WHERE org_id = $1 AND fp = $2
)sql";

constexpr std::string_view kDeleteExpiredBlocklist = R"sql(-- name: DeleteExpiredBlocklist :execrows
DELETE FROM blocklist
WHERE org_id = $1 AND cert_not_after < $2
)sql";

// --- approvals, admin devices, trust documents ----------------------------------

constexpr std::string_view kDecideApproval = R"sql(-- name: DecideApproval :execrows
UPDATE approvals SET state = $3, decided_by = $4, decided_at = now()
WHERE org_id = $1 AND id = $2 AND state = 'pending'
)sql";

constexpr std::string_view kGetAdminDevice = R"sql(-- name: GetAdminDevice :one
SELECT org_id, kid, user_id, status, approved_by, created_at, updated_at, name, os, ip, passkey,
       expires_at, invited_by, outside_local, outside_home, local_until
FROM admin_devices
WHERE org_id = $1 AND kid = $2
)sql";

constexpr std::string_view kListAdminDevices = R"sql(-- name: ListAdminDevices :many
SELECT org_id, kid, user_id, status, approved_by, created_at, updated_at, name, os, ip, passkey,
       expires_at, invited_by, outside_local, outside_home, local_until
FROM admin_devices
WHERE org_id = $1
ORDER BY created_at
)sql";

constexpr std::string_view kListUserAdminDevices = R"sql(-- name: ListUserAdminDevices :many
SELECT kid, status, name, os, created_at, expires_at
FROM admin_devices
WHERE org_id = $1 AND user_id = $2
ORDER BY created_at
)sql";

constexpr std::string_view kListTrustDocs = R"sql(-- name: ListTrustDocs :many
SELECT epoch, envelope, controller_id, state
FROM trust_docs
WHERE org_id = $1
ORDER BY epoch
)sql";

// --- housekeeping -----------------------------------------------------------

constexpr std::string_view kDeleteOldEvents = R"sql(-- name: DeleteOldEvents :execrows
DELETE FROM events
WHERE org_id = $1 AND t < $2
)sql";

constexpr std::string_view kListLeases = R"sql(-- name: ListLeases :many
SELECT org_id, addr, device_id, purpose, held_until, created_at, updated_at
FROM addr_leases
WHERE org_id = $1
ORDER BY addr
)sql";

constexpr std::string_view kReleaseExpiredLeases = R"sql(-- name: ReleaseExpiredLeases :execrows
DELETE FROM addr_leases
WHERE org_id = $1 AND held_until IS NOT NULL AND held_until < now()
)sql";

constexpr std::string_view kPurgeJoinCodes = R"sql(-- name: PurgeJoinCodes :execrows
DELETE FROM join_codes
WHERE org_id = $1
  AND (expires_at < $2 OR (used >= cap AND updated_at < $2) OR (revoked AND updated_at < $2))
)sql";

}  // namespace

// --- sites ------------------------------------------------------------------

Result<Site> CoreQueries::GetSite(const Context& ctx, const GetSiteParams& arg) {
  return QueryOne<Site>(ctx, db(), kGetSite, ParamsOf(arg));
}
Result<Site> CoreQueries::GetSiteByRef(const Context& ctx, const GetSiteByRefParams& arg) {
  return QueryOne<Site>(ctx, db(), kGetSiteByRef, ParamsOf(arg));
}
Result<std::vector<Site>> CoreQueries::ListSites(const Context& ctx, const std::string& org_id) {
  return QueryMany<Site>(ctx, db(), kListSites, Args(org_id));
}
Status CoreQueries::InsertSite(const Context& ctx, const InsertSiteParams& arg) {
  return ExecOnly(ctx, db(), kInsertSite, ParamsOf(arg));
}
Result<int64_t> CoreQueries::SetSiteLanCidrs(const Context& ctx, const SetSiteLanCidrsParams& arg) {
  return ExecRows(ctx, db(), kSetSiteLanCidrs, ParamsOf(arg));
}
Result<int64_t> CoreQueries::SetSiteLanIface(const Context& ctx, const SetSiteLanIfaceParams& arg) {
  return ExecRows(ctx, db(), kSetSiteLanIface, ParamsOf(arg));
}
Result<int64_t> CoreQueries::SetSiteNatSlice(const Context& ctx, const SetSiteNatSliceParams& arg) {
  return ExecRows(ctx, db(), kSetSiteNatSlice, ParamsOf(arg));
}
Result<int64_t> CoreQueries::SetSiteNat64(const Context& ctx, const SetSiteNat64Params& arg) {
  return ExecRows(ctx, db(), kSetSiteNat64, ParamsOf(arg));
}
Result<int64_t> CoreQueries::DeletePrefixByPurpose(const Context& ctx,
                                                   const DeletePrefixByPurposeParams& arg) {
  return ExecRows(ctx, db(), kDeletePrefixByPurpose, ParamsOf(arg));
}

// --- port profiles ----------------------------------------------------------

Result<std::vector<ListProfilesRow>> CoreQueries::ListProfiles(
    const Context& ctx, const std::optional<std::string>& org_id) {
  return QueryMany<ListProfilesRow>(ctx, db(), kListProfiles, Args(org_id));
}
Status CoreQueries::UpsertProfile(const Context& ctx, const UpsertProfileParams& arg) {
  return ExecOnly(ctx, db(), kUpsertProfile, ParamsOf(arg));
}
Result<int64_t> CoreQueries::DeleteProfile(const Context& ctx, const DeleteProfileParams& arg) {
  return ExecRows(ctx, db(), kDeleteProfile, ParamsOf(arg));
}

// --- NAT mappings and allocations ---------------------------------------------

Result<NatMapping> CoreQueries::GetNatMapping(const Context& ctx, const GetNatMappingParams& arg) {
  return QueryOne<NatMapping>(ctx, db(), kGetNatMapping, ParamsOf(arg));
}
Result<std::vector<NatMapping>> CoreQueries::ListNatMappings(const Context& ctx,
                                                             const std::string& org_id) {
  return QueryMany<NatMapping>(ctx, db(), kListNatMappings, Args(org_id));
}
Status CoreQueries::InsertNatMapping(const Context& ctx, const InsertNatMappingParams& arg) {
  return ExecOnly(ctx, db(), kInsertNatMapping, ParamsOf(arg));
}
Result<int64_t> CoreQueries::UpdateNatMapping(const Context& ctx,
                                              const UpdateNatMappingParams& arg) {
  return ExecRows(ctx, db(), kUpdateNatMapping, ParamsOf(arg));
}
Result<int64_t> CoreQueries::DeleteNatMapping(const Context& ctx,
                                              const DeleteNatMappingParams& arg) {
  return ExecRows(ctx, db(), kDeleteNatMapping, ParamsOf(arg));
}
Status CoreQueries::InsertNatAllocation(const Context& ctx, const InsertNatAllocationParams& arg) {
  return ExecOnly(ctx, db(), kInsertNatAllocation, ParamsOf(arg));
}
Result<int64_t> CoreQueries::InsertNatAllocationIfFree(const Context& ctx,
                                                       const InsertNatAllocationIfFreeParams& arg) {
  return ExecRows(ctx, db(), kInsertNatAllocationIfFree, ParamsOf(arg));
}
Result<std::vector<NatAllocation>> CoreQueries::ListNatAllocations(const Context& ctx,
                                                                   const std::string& org_id) {
  return QueryMany<NatAllocation>(ctx, db(), kListNatAllocations, Args(org_id));
}

// --- egress -----------------------------------------------------------------

Result<std::vector<ListEgressCatalogRow>> CoreQueries::ListEgressCatalog(
    const Context& ctx, const std::optional<std::string>& org_id) {
  return QueryMany<ListEgressCatalogRow>(ctx, db(), kListEgressCatalog, Args(org_id));
}
Result<std::vector<EgressRow>> CoreQueries::ListEgressRows(const Context& ctx,
                                                           const std::string& org_id) {
  return QueryMany<EgressRow>(ctx, db(), kListEgressRows, Args(org_id));
}

// --- firewall rules ---------------------------------------------------------

Status CoreQueries::InsertFirewallRule(const Context& ctx, const InsertFirewallRuleParams& arg) {
  return ExecOnly(ctx, db(), kInsertFirewallRule, ParamsOf(arg));
}
Result<std::vector<FirewallRule>> CoreQueries::ListFirewallRules(const Context& ctx,
                                                                 const std::string& org_id) {
  return QueryMany<FirewallRule>(ctx, db(), kListFirewallRules, Args(org_id));
}
Result<int64_t> CoreQueries::DeleteFirewallRule(const Context& ctx,
                                                const DeleteFirewallRuleParams& arg) {
  return ExecRows(ctx, db(), kDeleteFirewallRule, ParamsOf(arg));
}

// --- network zones ----------------------------------------------------------

Result<NetZone> CoreQueries::GetNetZone(const Context& ctx, const GetNetZoneParams& arg) {
  return QueryOne<NetZone>(ctx, db(), kGetNetZone, ParamsOf(arg));
}
Result<NetZone> CoreQueries::GetNetZoneForUpdate(const Context& ctx,
                                                 const GetNetZoneForUpdateParams& arg) {
  return QueryOne<NetZone>(ctx, db(), kGetNetZoneForUpdate, ParamsOf(arg));
}
Result<std::vector<NetZone>> CoreQueries::ListNetZones(const Context& ctx,
                                                       const std::string& org_id) {
  return QueryMany<NetZone>(ctx, db(), kListNetZones, Args(org_id));
}
Status CoreQueries::InsertNetZone(const Context& ctx, const InsertNetZoneParams& arg) {
  return ExecOnly(ctx, db(), kInsertNetZone, ParamsOf(arg));
}
Status CoreQueries::UpdateNetZone(const Context& ctx, const UpdateNetZoneParams& arg) {
  return ExecOnly(ctx, db(), kUpdateNetZone, ParamsOf(arg));
}
Result<int64_t> CoreQueries::DeleteNetZone(const Context& ctx, const DeleteNetZoneParams& arg) {
  return ExecRows(ctx, db(), kDeleteNetZone, ParamsOf(arg));
}

// --- node windows, rings, names ---------------------------------------------

Result<std::vector<NodeWindow>> CoreQueries::ListNodeWindows(const Context& ctx,
                                                             const std::string& org_id) {
  return QueryMany<NodeWindow>(ctx, db(), kListNodeWindows, Args(org_id));
}
Status CoreQueries::UpsertNodeWindow(const Context& ctx, const UpsertNodeWindowParams& arg) {
  return ExecOnly(ctx, db(), kUpsertNodeWindow, ParamsOf(arg));
}
Result<std::vector<Ring>> CoreQueries::ListRings(const Context& ctx, const std::string& org_id) {
  return QueryMany<Ring>(ctx, db(), kListRings, Args(org_id));
}
Result<std::vector<Name>> CoreQueries::ListNames(const Context& ctx, const std::string& org_id) {
  return QueryMany<Name>(ctx, db(), kListNames, Args(org_id));
}
Status CoreQueries::FlagDeviceNames(const Context& ctx, const FlagDeviceNamesParams& arg) {
  return ExecOnly(ctx, db(), kFlagDeviceNames, ParamsOf(arg));
}

// --- devices and the device archive -------------------------------------------

Result<int64_t> CoreQueries::DeleteDevice(const Context& ctx, const DeleteDeviceParams& arg) {
  return ExecRows(ctx, db(), kDeleteDevice, ParamsOf(arg));
}
Status CoreQueries::SetDeviceFlags(const Context& ctx, const SetDeviceFlagsParams& arg) {
  return ExecOnly(ctx, db(), kSetDeviceFlags, ParamsOf(arg));
}
Status CoreQueries::SetDeviceHostPubNext(const Context& ctx,
                                         const SetDeviceHostPubNextParams& arg) {
  return ExecOnly(ctx, db(), kSetDeviceHostPubNext, ParamsOf(arg));
}
Status CoreQueries::ArchiveDevice(const Context& ctx, const ArchiveDeviceParams& arg) {
  return ExecOnly(ctx, db(), kArchiveDevice, ParamsOf(arg));
}
Result<DevicesArchive> CoreQueries::GetArchivedDevice(const Context& ctx,
                                                      const GetArchivedDeviceParams& arg) {
  return QueryOne<DevicesArchive>(ctx, db(), kGetArchivedDevice, ParamsOf(arg));
}
Result<std::vector<ListArchivedDevicesRow>> CoreQueries::ListArchivedDevices(
    const Context& ctx, const ListArchivedDevicesParams& arg) {
  return QueryMany<ListArchivedDevicesRow>(ctx, db(), kListArchivedDevices, ParamsOf(arg));
}
Result<int64_t> CoreQueries::DeleteArchivedDevice(const Context& ctx,
                                                  const DeleteArchivedDeviceParams& arg) {
  return ExecRows(ctx, db(), kDeleteArchivedDevice, ParamsOf(arg));
}
Result<std::vector<ListDeviceLeaseHoldsRow>> CoreQueries::ListDeviceLeaseHolds(
    const Context& ctx, const ListDeviceLeaseHoldsParams& arg) {
  return QueryMany<ListDeviceLeaseHoldsRow>(ctx, db(), kListDeviceLeaseHolds, ParamsOf(arg));
}

// --- certificates and the blocklist -------------------------------------------

Result<std::vector<IssuedCert>> CoreQueries::ListLiveCerts(const Context& ctx,
                                                           const std::string& org_id) {
  return QueryMany<IssuedCert>(ctx, db(), kListLiveCerts, Args(org_id));
}
Result<std::vector<std::string>> CoreQueries::ListExpiredCerts(const Context& ctx,
                                                               const ListExpiredCertsParams& arg) {
  return QueryMany<std::string>(ctx, db(), kListExpiredCerts, ParamsOf(arg));
}
Status CoreQueries::ArchiveCert(const Context& ctx, const ArchiveCertParams& arg) {
  return ExecOnly(ctx, db(), kArchiveCert, ParamsOf(arg));
}
Result<int64_t> CoreQueries::DeleteCert(const Context& ctx, const DeleteCertParams& arg) {
  return ExecRows(ctx, db(), kDeleteCert, ParamsOf(arg));
}
Result<int64_t> CoreQueries::DeleteExpiredBlocklist(const Context& ctx,
                                                    const DeleteExpiredBlocklistParams& arg) {
  return ExecRows(ctx, db(), kDeleteExpiredBlocklist, ParamsOf(arg));
}

// --- approvals, admin devices, trust documents ----------------------------------

Result<int64_t> CoreQueries::DecideApproval(const Context& ctx, const DecideApprovalParams& arg) {
  return ExecRows(ctx, db(), kDecideApproval, ParamsOf(arg));
}
Result<AdminDevice> CoreQueries::GetAdminDevice(const Context& ctx,
                                                const GetAdminDeviceParams& arg) {
  return QueryOne<AdminDevice>(ctx, db(), kGetAdminDevice, ParamsOf(arg));
}
Result<std::vector<AdminDevice>> CoreQueries::ListAdminDevices(const Context& ctx,
                                                               const std::string& org_id) {
  return QueryMany<AdminDevice>(ctx, db(), kListAdminDevices, Args(org_id));
}
Result<std::vector<ListUserAdminDevicesRow>> CoreQueries::ListUserAdminDevices(
    const Context& ctx, const ListUserAdminDevicesParams& arg) {
  return QueryMany<ListUserAdminDevicesRow>(ctx, db(), kListUserAdminDevices, ParamsOf(arg));
}
Result<std::vector<ListTrustDocsRow>> CoreQueries::ListTrustDocs(const Context& ctx,
                                                                 const std::string& org_id) {
  return QueryMany<ListTrustDocsRow>(ctx, db(), kListTrustDocs, Args(org_id));
}

// --- housekeeping -----------------------------------------------------------

Result<int64_t> CoreQueries::DeleteOldEvents(const Context& ctx, const DeleteOldEventsParams& arg) {
  return ExecRows(ctx, db(), kDeleteOldEvents, ParamsOf(arg));
}
Result<std::vector<AddrLease>> CoreQueries::ListLeases(const Context& ctx,
                                                       const std::string& org_id) {
  return QueryMany<AddrLease>(ctx, db(), kListLeases, Args(org_id));
}
Result<int64_t> CoreQueries::ReleaseExpiredLeases(const Context& ctx, const std::string& org_id) {
  return ExecRows(ctx, db(), kReleaseExpiredLeases, Args(org_id));
}
Result<int64_t> CoreQueries::PurgeJoinCodes(const Context& ctx, const PurgeJoinCodesParams& arg) {
  return ExecRows(ctx, db(), kPurgeJoinCodes, ParamsOf(arg));
}

const std::vector<NamedStatement>& CoreQueries::Statements() {
  static const std::vector<NamedStatement> all = {
      {"GetSite", kGetSite},
      {"GetSiteByRef", kGetSiteByRef},
      {"ListSites", kListSites},
      {"InsertSite", kInsertSite},
      {"SetSiteLanCidrs", kSetSiteLanCidrs},
      {"SetSiteLanIface", kSetSiteLanIface},
      {"SetSiteNatSlice", kSetSiteNatSlice},
      {"SetSiteNat64", kSetSiteNat64},
      {"DeletePrefixByPurpose", kDeletePrefixByPurpose},
      {"ListProfiles", kListProfiles},
      {"UpsertProfile", kUpsertProfile},
      {"DeleteProfile", kDeleteProfile},
      {"GetNatMapping", kGetNatMapping},
      {"ListNatMappings", kListNatMappings},
      {"InsertNatMapping", kInsertNatMapping},
      {"UpdateNatMapping", kUpdateNatMapping},
      {"DeleteNatMapping", kDeleteNatMapping},
      {"InsertNatAllocation", kInsertNatAllocation},
      {"InsertNatAllocationIfFree", kInsertNatAllocationIfFree},
      {"ListNatAllocations", kListNatAllocations},
      {"ListEgressCatalog", kListEgressCatalog},
      {"ListEgressRows", kListEgressRows},
      {"InsertFirewallRule", kInsertFirewallRule},
      {"ListFirewallRules", kListFirewallRules},
      {"DeleteFirewallRule", kDeleteFirewallRule},
      {"GetNetZone", kGetNetZone},
      {"GetNetZoneForUpdate", kGetNetZoneForUpdate},
      {"ListNetZones", kListNetZones},
      {"InsertNetZone", kInsertNetZone},
      {"UpdateNetZone", kUpdateNetZone},
      {"DeleteNetZone", kDeleteNetZone},
      {"ListNodeWindows", kListNodeWindows},
      {"UpsertNodeWindow", kUpsertNodeWindow},
      {"ListRings", kListRings},
      {"ListNames", kListNames},
      {"FlagDeviceNames", kFlagDeviceNames},
      {"DeleteDevice", kDeleteDevice},
      {"SetDeviceFlags", kSetDeviceFlags},
      {"SetDeviceHostPubNext", kSetDeviceHostPubNext},
      {"ArchiveDevice", kArchiveDevice},
      {"GetArchivedDevice", kGetArchivedDevice},
      {"ListArchivedDevices", kListArchivedDevices},
      {"DeleteArchivedDevice", kDeleteArchivedDevice},
      {"ListDeviceLeaseHolds", kListDeviceLeaseHolds},
      {"ListLiveCerts", kListLiveCerts},
      {"ListExpiredCerts", kListExpiredCerts},
      {"ArchiveCert", kArchiveCert},
      {"DeleteCert", kDeleteCert},
      {"DeleteExpiredBlocklist", kDeleteExpiredBlocklist},
      {"DecideApproval", kDecideApproval},
      {"GetAdminDevice", kGetAdminDevice},
      {"ListAdminDevices", kListAdminDevices},
      {"ListUserAdminDevices", kListUserAdminDevices},
      {"ListTrustDocs", kListTrustDocs},
      {"DeleteOldEvents", kDeleteOldEvents},
      {"ListLeases", kListLeases},
      {"ReleaseExpiredLeases", kReleaseExpiredLeases},
      {"PurgeJoinCodes", kPurgeJoinCodes},
  };
  return all;
}

}  // namespace korvel::store::db
