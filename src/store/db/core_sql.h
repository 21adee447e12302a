// The statement texts of store/db/core.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/core.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

// Holds the SQL for an org's sites, NAT mappings, zones, devices, certificates, approvals and
// leases as constant descriptors that pair a statement with its parameter and row types. The
// descriptor kind sets what comes back: One reads a single row, Many a list, Exec no result, and
// ExecRows the number of rows touched, which is how a caller learns that a guarded or keyed write
// found nothing. Each statement is tied to one org, and the profile and egress catalog lists add
// the shared rows whose org_id is null. Some depend on order: a certificate is archived before it
// is deleted, and zone locks last only as long as the surrounding transaction.
inline constexpr One<Site, OrgAndId> GetSite{R"sql(-- name: GetSite :one
SELECT org_id, id, slug, lan_cidrs, nat_slice, created_at, updated_at, lan_iface, nat64_index,
       nat64_prefix
FROM sites
WHERE org_id = $1 AND id = $2
)sql"};

// The reference may be an id or a slug, so two sites can match at once. Ordering by the comparison
// puts true first under DESC: if one site has the id "x" and another the slug "x", the reference
// "x" gives the site with that id. Without the ordering, LIMIT 1 could pick either.
inline constexpr One<Site, OrgAndId> GetSiteByRef{R"sql(-- name: GetSiteByRef :one
SELECT org_id, id, slug, lan_cidrs, nat_slice, created_at, updated_at, lan_iface, nat64_index,
       nat64_prefix
FROM sites
WHERE org_id = $1 AND (id = $2 OR slug = $2)
ORDER BY (id = $2) DESC
LIMIT 1
)sql"};

inline constexpr Many<Site, std::string> ListSites{R"sql(-- name: ListSites :many
SELECT org_id, id, slug, lan_cidrs, nat_slice, created_at, updated_at, lan_iface, nat64_index,
       nat64_prefix
FROM sites
WHERE org_id = $1
ORDER BY slug
)sql"};

inline constexpr Exec<InsertSiteParams> InsertSite{R"sql(-- name: InsertSite :exec
INSERT INTO sites (org_id, id, slug, lan_cidrs, nat_slice, lan_iface)
VALUES ($1, $2, $3, $4, $5, $6)
)sql"};

// Replaces the whole list, so a caller adding one range has to pass the existing ones too. Zero
// rows means the org has no such site.
inline constexpr ExecRows<SetSiteLanCidrsParams> SetSiteLanCidrs{
    R"sql(-- name: SetSiteLanCidrs :execrows
UPDATE sites SET lan_cidrs = $3, updated_at = now()
WHERE org_id = $1 AND id = $2
)sql"};

inline constexpr ExecRows<SetSiteLanIfaceParams> SetSiteLanIface{
    R"sql(-- name: SetSiteLanIface :execrows
UPDATE sites SET lan_iface = $3, updated_at = now()
WHERE org_id = $1 AND id = $2
)sql"};

inline constexpr ExecRows<SetSiteNatSliceParams> SetSiteNatSlice{
    R"sql(-- name: SetSiteNatSlice :execrows
UPDATE sites SET nat_slice = $3, updated_at = now()
WHERE org_id = $1 AND id = $2
)sql"};

// The index and prefix are written together and only once: the null test makes a second call
// change nothing, so a site keeps the index it first got. Zero rows therefore means either that
// the site is absent or that it already has an index, and the caller has to read the site to tell
// which.
inline constexpr ExecRows<SetSiteNat64Params> SetSiteNat64{R"sql(-- name: SetSiteNat64 :execrows
UPDATE sites SET nat64_index = $3, nat64_prefix = $4, updated_at = now()
WHERE org_id = $1 AND id = $2 AND nat64_index IS NULL
)sql"};

// Removes all the org's prefixes of that purpose, so the count can be more than one.
inline constexpr ExecRows<DeletePrefixByPurposeParams> DeletePrefixByPurpose{
    R"sql(-- name: DeletePrefixByPurpose :execrows
DELETE FROM prefixes
WHERE org_id = $1 AND purpose = $2
)sql"};

// An org sees its own profiles and the shared ones. With a null parameter the equality is never
// true and only the shared rows come back. Within one name the shared row sorts first, so a reader
// that fills a map by name, overwriting as it goes, ends with the org's own ports.
inline constexpr Many<ListProfilesRow, std::optional<std::string>> ListProfiles{
    R"sql(-- name: ListProfiles :many
SELECT org_id, name, ports
FROM profiles
WHERE org_id = $1 OR org_id IS NULL
ORDER BY name, org_id NULLS FIRST
)sql"};

// A plain unique key treats nulls as distinct, so the conflict key folds a null org_id to one
// fixed value. Two shared rows of the same name then collide and the second updates the ports. The
// expression has to match the table's unique index, or the statement fails.
inline constexpr Exec<UpsertProfileParams> UpsertProfile{R"sql(-- name: UpsertProfile :exec
INSERT INTO profiles (org_id, name, ports)
VALUES ($1, $2, $3)
ON CONFLICT (coalesce(org_id, ''), name) DO UPDATE SET ports = EXCLUDED.ports
)sql"};

// Equality never matches a null org_id, so this cannot remove a shared profile.
inline constexpr ExecRows<DeleteProfileParams> DeleteProfile{R"sql(-- name: DeleteProfile :execrows
DELETE FROM profiles
WHERE org_id = $1 AND name = $2
)sql"};

inline constexpr One<NatMapping, OrgAndId> GetNatMapping{R"sql(-- name: GetNatMapping :one
SELECT org_id, id, site_id, nat_ip, lan_ip, ports, zone, profiles, name, created_at, updated_at,
       family, https, icon
FROM nat_mappings
WHERE org_id = $1 AND id = $2
)sql"};

inline constexpr Many<NatMapping, std::string> ListNatMappings{R"sql(-- name: ListNatMappings :many
SELECT org_id, id, site_id, nat_ip, lan_ip, ports, zone, profiles, name, created_at, updated_at,
       family, https, icon
FROM nat_mappings
WHERE org_id = $1
ORDER BY site_id, nat_ip
)sql"};

inline constexpr Exec<InsertNatMappingParams> InsertNatMapping{R"sql(-- name: InsertNatMapping :exec
INSERT INTO nat_mappings
  (org_id, id, site_id, nat_ip, lan_ip, ports, zone, profiles, name, family, https, icon)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)
)sql"};

// Overwrites all six editable columns, so unchanged values must be passed again. The site, both
// addresses and the family stay as inserted.
inline constexpr ExecRows<UpdateNatMappingParams> UpdateNatMapping{
    R"sql(-- name: UpdateNatMapping :execrows
UPDATE nat_mappings
SET name = $3, ports = $4, zone = $5, profiles = $6, https = $7, icon = $8, updated_at = now()
WHERE org_id = $1 AND id = $2
)sql"};

inline constexpr ExecRows<OrgAndId> DeleteNatMapping{R"sql(-- name: DeleteNatMapping :execrows
DELETE FROM nat_mappings
WHERE org_id = $1 AND id = $2
)sql"};

// Has no conflict clause, so a prefix that is already allocated raises an error instead of being
// skipped as in InsertNatAllocationIfFree.
inline constexpr Exec<InsertNatAllocationParams> InsertNatAllocation{
    R"sql(-- name: InsertNatAllocation :exec
INSERT INTO nat_allocations (org_id, prefix, statement_hash)
VALUES ($1, $2, $3)
)sql"};

// Claims a prefix in one step, without a separate read that another transaction could overtake.
// The conflict key is the prefix alone, so one held by a different org also counts as taken. One
// row means the claim succeeded, zero that the prefix was already held.
inline constexpr ExecRows<InsertNatAllocationIfFreeParams> InsertNatAllocationIfFree{
    R"sql(-- name: InsertNatAllocationIfFree :execrows
INSERT INTO nat_allocations (org_id, prefix, statement_hash)
VALUES ($1, $2, NULL)
ON CONFLICT (prefix) DO NOTHING
)sql"};

inline constexpr Many<NatAllocation, std::string> ListNatAllocations{
    R"sql(-- name: ListNatAllocations :many
SELECT org_id, prefix, statement_hash, created_at
FROM nat_allocations
WHERE org_id = $1
ORDER BY created_at, prefix
)sql"};

// Reads the org's entries plus the shared ones, or just the shared ones for a null parameter.
// Entries with the same name come in no fixed order, unlike in ListProfiles.
inline constexpr Many<ListEgressCatalogRow, std::optional<std::string>> ListEgressCatalog{
    R"sql(-- name: ListEgressCatalog :many
SELECT org_id, name, cidrs, notes
FROM egress_catalog
WHERE org_id = $1 OR org_id IS NULL
ORDER BY name
)sql"};

inline constexpr Many<EgressRow, std::string> ListEgressRows{R"sql(-- name: ListEgressRows :many
SELECT org_id, name, catalog_ref, cidrs, status, anchor_sites, device_scope, created_at,
       updated_at, exit_addrs
FROM egress_rows
WHERE org_id = $1
ORDER BY name
)sql"};

inline constexpr Exec<InsertFirewallRuleParams> InsertFirewallRule{
    R"sql(-- name: InsertFirewallRule :exec
INSERT INTO firewall_rules
  (org_id, id, direction, ports, proto, from_ca, from_groups, to_zone, to_selector, source,
   created_by)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)
)sql"};

inline constexpr Many<FirewallRule, std::string> ListFirewallRules{
    R"sql(-- name: ListFirewallRules :many
SELECT org_id, id, direction, ports, proto, from_ca, from_groups, to_zone, to_selector, source,
       created_at, updated_at, created_by
FROM firewall_rules
WHERE org_id = $1
ORDER BY id
)sql"};

inline constexpr ExecRows<OrgAndId> DeleteFirewallRule{R"sql(-- name: DeleteFirewallRule :execrows
DELETE FROM firewall_rules
WHERE org_id = $1 AND id = $2
)sql"};

// The share lock keeps the zone from being changed or deleted until the transaction ends, while
// other readers can take the same lock. A caller can thus check the zone's settings and write
// something that relies on them; outside a transaction the lock is gone as soon as the statement
// finishes.
inline constexpr One<NetZone, OrgAndName> GetNetZone{R"sql(-- name: GetNetZone :one
SELECT org_id, name, takes_profiles, ping, techs_only, shareable, colour, created_at, updated_at
FROM net_zones
WHERE org_id = $1 AND name = $2
FOR SHARE
)sql"};

// For a caller that goes on to change or delete the zone. Taking the exclusive lock at the first
// read matters: two transactions that both held the share lock and then tried to write would wait
// on each other and deadlock.
inline constexpr One<NetZone, OrgAndName> GetNetZoneForUpdate{
    R"sql(-- name: GetNetZoneForUpdate :one
SELECT org_id, name, takes_profiles, ping, techs_only, shareable, colour, created_at, updated_at
FROM net_zones
WHERE org_id = $1 AND name = $2
FOR UPDATE
)sql"};

inline constexpr Many<NetZone, std::string> ListNetZones{R"sql(-- name: ListNetZones :many
SELECT org_id, name, takes_profiles, ping, techs_only, shareable, colour, created_at, updated_at
FROM net_zones
WHERE org_id = $1
ORDER BY name
)sql"};

inline constexpr Exec<NetZoneParams> InsertNetZone{R"sql(-- name: InsertNetZone :exec
INSERT INTO net_zones (org_id, name, takes_profiles, ping, techs_only, shareable, colour)
VALUES ($1, $2, $3, $4, $5, $6, $7)
)sql"};

// The name is the key and cannot be changed here. No count comes back, so a missing zone goes
// unnoticed unless the caller has read it first, for example with GetNetZoneForUpdate.
inline constexpr Exec<NetZoneParams> UpdateNetZone{R"sql(-- name: UpdateNetZone :exec
UPDATE net_zones
SET takes_profiles = $3, ping = $4, techs_only = $5, shareable = $6, colour = $7
WHERE org_id = $1 AND name = $2
)sql"};

inline constexpr ExecRows<OrgAndName> DeleteNetZone{R"sql(-- name: DeleteNetZone :execrows
DELETE FROM net_zones
WHERE org_id = $1 AND name = $2
)sql"};

inline constexpr Many<NodeWindow, OrgID> ListNodeWindows{R"sql(-- name: ListNodeWindows :many
SELECT org_id, name, kind, site_id, day, start_time, length_minutes, created_at, updated_at, mac,
       host
FROM node_windows
WHERE org_id = $1
ORDER BY name
)sql"};

// A window of the same name is replaced in full: a null passed for a column clears the old value
// instead of keeping it.
inline constexpr Exec<UpsertNodeWindowParams> UpsertNodeWindow{R"sql(-- name: UpsertNodeWindow :exec
INSERT INTO node_windows (org_id, name, kind, site_id, day, start_time, length_minutes, mac, host)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)
ON CONFLICT (org_id, name) DO UPDATE
SET kind = EXCLUDED.kind, site_id = EXCLUDED.site_id, day = EXCLUDED.day,
    start_time = EXCLUDED.start_time, length_minutes = EXCLUDED.length_minutes,
    mac = EXCLUDED.mac, host = EXCLUDED.host
)sql"};

inline constexpr Many<Ring, OrgID> ListRings{R"sql(-- name: ListRings :many
SELECT org_id, name, position, created_at, updated_at
FROM rings
WHERE org_id = $1
ORDER BY position
)sql"};

inline constexpr Many<Name, OrgID> ListNames{R"sql(-- name: ListNames :many
SELECT org_id, label, target, state, published_gen, publish_state, flagged, created_at,
       updated_at, published_value
FROM names
WHERE org_id = $1
ORDER BY label
)sql"};

// Marks each of the org's names that point at the device; a device without names is no error.
// Nothing here clears the flag.
inline constexpr Exec<FlagDeviceNamesParams> FlagDeviceNames{R"sql(-- name: FlagDeviceNames :exec
UPDATE names SET flagged = true
WHERE org_id = $1 AND target = $2
)sql"};

inline constexpr ExecRows<OrgNamedDevice> DeleteDevice{R"sql(-- name: DeleteDevice :execrows
DELETE FROM devices
WHERE org_id = $1 AND id = $2
)sql"};

// All four columns are written on every call, so the caller passes the current value for any that
// should stay.
inline constexpr Exec<SetDeviceFlagsParams> SetDeviceFlags{R"sql(-- name: SetDeviceFlags :exec
UPDATE devices SET tls_serving = $3, allow_rekey = $4, site_id = $5, ring = $6
WHERE org_id = $1 AND id = $2
)sql"};

inline constexpr Exec<SetDeviceHostPubNextParams> SetDeviceHostPubNext{
    R"sql(-- name: SetDeviceHostPubNext :exec
UPDATE devices SET host_pub_next = $3
WHERE org_id = $1 AND id = $2
)sql"};

// The row content is passed in, not copied from devices, so the device has to be read before
// DeleteDevice removes it. The id comes before the org here, the reverse of the lookups.
inline constexpr Exec<ArchiveDeviceParams> ArchiveDevice{R"sql(-- name: ArchiveDevice :exec
INSERT INTO devices_archive (id, org_id, row, reason, reap_run_id)
VALUES ($1, $2, $3, $4, $5)
)sql"};

inline constexpr One<DevicesArchive, OrgNamedDevice> GetArchivedDevice{
    R"sql(-- name: GetArchivedDevice :one
SELECT id, org_id, row, reason, reap_run_id, archived_at, created_at, updated_at
FROM devices_archive
WHERE org_id = $1 AND id = $2
)sql"};

// Pages from newest to oldest by the pair of archive time and id. After a page ending at (10:00,
// "b"), the next one starts with rows at 10:00 whose id sorts below "b", then goes on to earlier
// times, so equal times neither repeat nor drop rows. The first page needs a cursor above all
// rows, since a null time matches nothing. Fields missing from the stored JSON become empty text,
// and a missing status_at falls back to the archive time.
inline constexpr Many<ListArchivedDevicesRow, ListArchivedDevicesParams> ListArchivedDevices{
    R"sql(-- name: ListArchivedDevices :many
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
)sql"};

inline constexpr ExecRows<OrgAndId> DeleteArchivedDevice{
    R"sql(-- name: DeleteArchivedDevice :execrows
DELETE FROM devices_archive
WHERE org_id = $1 AND id = $2
)sql"};

// Gives one row per lease, so a device with several addresses appears several times and one
// without leases not at all. An empty id list returns nothing.
inline constexpr Many<ListDeviceLeaseHoldsRow, ListDeviceLeaseHoldsParams> ListDeviceLeaseHolds{
    R"sql(-- name: ListDeviceLeaseHolds :many
SELECT device_id, held_until
FROM addr_leases
WHERE org_id = $1 AND device_id = ANY($2::text[])
)sql"};

// Goes by state alone and does not check the clock, so a certificate past its not_after is still
// listed while its state is staged or live. The soonest to expire come first.
inline constexpr Many<IssuedCert, std::string> ListLiveCerts{R"sql(-- name: ListLiveCerts :many
SELECT fp, org_id, ca_id, device_id, subject_kind, host_pub, networks, groups, not_before,
       not_after, issuance_path, state, pem, created_at, updated_at, tech_user, tech_kid
FROM issued_certs
WHERE org_id = $1 AND state IN ('staged', 'live')
ORDER BY not_after
)sql"};

// Takes certificates in any state, and one that expires exactly at the cutoff is left out. The fp
// values are the keys that ArchiveCert and DeleteCert take.
inline constexpr Many<std::string, OrgAndNotAfter> ListExpiredCerts{
    R"sql(-- name: ListExpiredCerts :many
SELECT fp
FROM issued_certs
WHERE org_id = $1 AND not_after < $2
)sql"};

// Must run before DeleteCert, because it copies from the live table. The insert names no columns,
// so the select list has to follow the archive table's column order; a column added to one side
// needs the same care on the other. Probe certificates are skipped, and a repeated call keeps the
// copy already there.
inline constexpr Exec<OrgAndFp> ArchiveCert{R"sql(-- name: ArchiveCert :exec
INSERT INTO issued_certs_archive
SELECT fp, org_id, ca_id, device_id, subject_kind, host_pub, networks, groups, not_before,
       not_after, issuance_path, state, pem, created_at, updated_at, tech_user, tech_kid
FROM issued_certs
WHERE org_id = $1 AND fp = $2 AND subject_kind <> 'probe'
ON CONFLICT DO NOTHING
)sql"};

inline constexpr ExecRows<OrgAndFp> DeleteCert{R"sql(-- name: DeleteCert :execrows
DELETE FROM issued_certs
WHERE org_id = $1 AND fp = $2
)sql"};

// Compares the certificate's own expiry, not the time of blocking, so an entry stays at least
// until its certificate's not_after is before the cutoff.
inline constexpr ExecRows<DeleteExpiredBlocklistParams> DeleteExpiredBlocklist{
    R"sql(-- name: DeleteExpiredBlocklist :execrows
DELETE FROM blocklist
WHERE org_id = $1 AND cert_not_after < $2
)sql"};

// The pending test lets only the first decision count. If two actors decide at once, the later
// update finds the state already changed and reports zero rows, as it does for an unknown id.
// Approvals inserted as already approved are never touched.
inline constexpr ExecRows<DecideApprovalParams> DecideApproval{
    R"sql(-- name: DecideApproval :execrows
UPDATE approvals SET state = $3, decided_by = $4, decided_at = now()
WHERE org_id = $1 AND id = $2 AND state = 'pending'
)sql"};

// Neither status nor expires_at is filtered, so the caller has to check both before accepting the
// device.
inline constexpr One<AdminDevice, OrgKey> GetAdminDevice{R"sql(-- name: GetAdminDevice :one
SELECT org_id, kid, user_id, status, approved_by, created_at, updated_at, name, os, ip, passkey,
       expires_at, invited_by, outside_local, outside_home, local_until
FROM admin_devices
WHERE org_id = $1 AND kid = $2
)sql"};

inline constexpr Many<AdminDevice, OrgID> ListAdminDevices{
    R"sql(-- name: ListAdminDevices :many
SELECT org_id, kid, user_id, status, approved_by, created_at, updated_at, name, os, ip, passkey,
       expires_at, invited_by, outside_local, outside_home, local_until
FROM admin_devices
WHERE org_id = $1
ORDER BY created_at
)sql"};

inline constexpr Many<ListUserAdminDevicesRow, OrgAndUser> ListUserAdminDevices{
    R"sql(-- name: ListUserAdminDevices :many
SELECT kid, status, name, os, created_at, expires_at
FROM admin_devices
WHERE org_id = $1 AND user_id = $2
ORDER BY created_at
)sql"};

inline constexpr Many<ListTrustDocsRow, std::string> ListTrustDocs{
    R"sql(-- name: ListTrustDocs :many
SELECT epoch, envelope, controller_id, state
FROM trust_docs
WHERE org_id = $1
ORDER BY epoch
)sql"};

inline constexpr ExecRows<DeleteOldEventsParams> DeleteOldEvents{
    R"sql(-- name: DeleteOldEvents :execrows
DELETE FROM events
WHERE org_id = $1 AND t < $2
)sql"};

inline constexpr Many<AddrLease, std::string> ListLeases{R"sql(-- name: ListLeases :many
SELECT org_id, addr, device_id, purpose, held_until, created_at, updated_at
FROM addr_leases
WHERE org_id = $1
ORDER BY addr
)sql"};

// Drops leases whose hold has run out by the database clock. A null held_until means no hold is
// running, and such a lease stays however old it is.
inline constexpr ExecRows<std::string> ReleaseExpiredLeases{
    R"sql(-- name: ReleaseExpiredLeases :execrows
DELETE FROM addr_leases
WHERE org_id = $1 AND held_until IS NOT NULL AND held_until < now()
)sql"};

// An expired code goes by its expiry alone, while a used-up or revoked one stays until its last
// change is also older than the cutoff. With a cutoff of 1 June, a code with cap 5 and used 5,
// last changed on 3 June and expiring on 10 June, stays; one that expired on 31 May goes even if
// it was changed on 3 June.
inline constexpr ExecRows<PurgeJoinCodesParams> PurgeJoinCodes{
    R"sql(-- name: PurgeJoinCodes :execrows
DELETE FROM join_codes
WHERE org_id = $1
  AND (expires_at < $2 OR (used >= cap AND updated_at < $2) OR (revoked AND updated_at < $2))
)sql"};

}  // namespace korvel::store::db::sql
