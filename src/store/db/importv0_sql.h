// The statement texts of store/db/importv0.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/importv0.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

// Holds the SQL that moves an org's v0 data into the native tables and v0_* side tables, reads it
// back for projection and verification, and tracks trust preparation, shadow results and handoff.
// Each constant ties a text to its row and parameter types, and $1 is the org id throughout. Most
// inserts give way to a stored row, so an import can be repeated: the row count is 1 for a new row
// and 0 for one already there. The v0_orgs and v0_devices rows written by the import are what the
// later reads join against.
inline constexpr Many<std::string, std::string> ImportV0OrgSlug{
    R"sql(-- name: ImportV0OrgSlug :many
SELECT slug FROM v0_orgs WHERE org_id = $1
)sql"};

// The empty path in #>> '{}' yields the string's bare text, so a stored "acme" comes back as acme
// without its JSON quotes. The jsonb_typeof test skips a value of another JSON type, which #>>
// would otherwise render as text too.
inline constexpr Many<std::string, std::string> ImportV0SettingSlug{
    R"sql(-- name: ImportV0SettingSlug :many
SELECT value #>> '{}' FROM org_settings
WHERE org_id = $1 AND key = 'v0_slug' AND jsonb_typeof(value) = 'string'
)sql"};

// The column is nullable, hence the optional: an org without an anchor gives a row holding NULL,
// which is not the same as no row for an unknown org.
inline constexpr One<std::optional<std::string>, std::string> ImportV0AnchorKid{
    R"sql(-- name: ImportV0AnchorKid :one
SELECT anchor_kid FROM orgs WHERE id = $1
)sql"};

// The IS NULL test makes the anchor write-once: an org that has one keeps it, and its updated_at
// does not move. No row count comes back, so ImportV0AnchorKid is the way to learn which kid
// stands.
inline constexpr Exec<OrgAndKid> ImportV0SetAnchor{
    R"sql(-- name: ImportV0SetAnchor :exec
UPDATE orgs SET anchor_kid = $2, updated_at = now() WHERE id = $1 AND anchor_kid IS NULL
)sql"};

inline constexpr One<bool, ImportV0OrgShaParams> ImportV0HasCA{R"sql(-- name: ImportV0HasCA :one
SELECT EXISTS (SELECT 1 FROM cas WHERE org_id = $1 AND ca_sha = $2)
)sql"};

// The current origin is not compared, so marking a CA again still counts 1. A count of 0 means the
// org has no CA with that sha.
inline constexpr ExecRows<ImportV0OrgShaParams> ImportV0MarkCA{
    R"sql(-- name: ImportV0MarkCA :execrows
UPDATE cas SET origin = 'v0', updated_at = now() WHERE org_id = $1 AND ca_sha = $2
)sql"};

inline constexpr One<bool, std::string> ImportV0HasOrgRow{R"sql(-- name: ImportV0HasOrgRow :one
SELECT EXISTS (SELECT 1 FROM v0_orgs WHERE org_id = $1)
)sql"};

// Counts 1 for an existing org even when the ring stays the same, so the count shows that the org
// exists, not that anything changed.
inline constexpr ExecRows<ImportV0RingParams> ImportV0SetRing{
    R"sql(-- name: ImportV0SetRing :execrows
UPDATE orgs SET ring = $2, updated_at = now() WHERE id = $1
)sql"};

// Importing the same export again counts 0 and touches nothing, because the update needs a
// different export_sha. A newer export replaces the documents, while slug and backup_tag keep the
// values of the first import.
inline constexpr ExecRows<ImportV0OrgRowParams> ImportV0UpsertOrgRow{
    R"sql(-- name: ImportV0UpsertOrgRow :execrows
INSERT INTO v0_orgs (org_id, slug, export_sha, exported_at, backup_tag, org_row, policy,
                     catalogs, fleet, blocklist, site_rows)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)
ON CONFLICT (org_id) DO UPDATE
SET export_sha = EXCLUDED.export_sha, exported_at = EXCLUDED.exported_at,
    org_row = EXCLUDED.org_row, policy = EXCLUDED.policy, catalogs = EXCLUDED.catalogs,
    fleet = EXCLUDED.fleet, blocklist = EXCLUDED.blocklist, site_rows = EXCLUDED.site_rows,
    updated_at = now()
WHERE v0_orgs.export_sha <> EXCLUDED.export_sha
)sql"};

// Addresses recorded without a device are left out, so an empty result covers both an unknown
// address and one that has no device.
inline constexpr Many<std::string, OrgAndV4Addr> ImportV0DeviceAt{
    R"sql(-- name: ImportV0DeviceAt :many
SELECT device_id FROM v0_devices WHERE org_id = $1 AND v4_addr = $2 AND device_id IS NOT NULL
)sql"};

// IS DISTINCT FROM compares NULL as a value: a NULL zone set to NULL is no change, and a NULL zone
// set to 'lab' is one, where <> would yield NULL and skip the row. A count of 0 means the device
// is either missing or already as wanted, and then updated_at stays put.
inline constexpr ExecRows<ImportV0UpdateDeviceParams> ImportV0UpdateDevice{
    R"sql(-- name: ImportV0UpdateDevice :execrows
UPDATE devices
SET status = $3, groups = $4, zone = $5, posture = $6, profiles = $7, name = $8, hostname = $9,
    updated_at = now()
WHERE org_id = $1 AND id = $2
  AND (status, groups, zone, posture, profiles, name, hostname)
      IS DISTINCT FROM ($3::text, $4::text[], $5::text, $6::text, $7::text[], $8::text, $9::text)
)sql"};

// Sets last_seen to $3 without comparing it with the stored time, so the value can also move
// backwards.
inline constexpr ExecRows<ImportV0BridgeDeviceParams> ImportV0BridgeDevice{
    R"sql(-- name: ImportV0BridgeDevice :execrows
UPDATE devices SET transport = 'bridge', last_seen = $3, updated_at = now()
WHERE org_id = $1 AND id = $2
)sql"};

// An address first stored without a device is turned into a device entry here, since a NULL
// device_id is distinct from a real one. The update leaves the stored reason alone, and an entry
// with the same row and device_id counts 0.
inline constexpr ExecRows<ImportV0EntityParams> ImportV0UpsertDeviceEntity{
    R"sql(-- name: ImportV0UpsertDeviceEntity :execrows
INSERT INTO v0_devices (org_id, v4_addr, device_id, disposition, reason, row)
VALUES ($1, $2, $3, $4, $5, $6)
ON CONFLICT (org_id, v4_addr) DO UPDATE
SET row = EXCLUDED.row, device_id = EXCLUDED.device_id, disposition = 'device', updated_at = now()
WHERE v0_devices.row IS DISTINCT FROM EXCLUDED.row
   OR v0_devices.device_id IS DISTINCT FROM EXCLUDED.device_id
)sql"};

// Takes the same parameters as ImportV0UpsertDeviceEntity, but the first record wins: an address
// already stored as a device keeps its disposition.
inline constexpr ExecRows<ImportV0EntityParams> ImportV0InsertEntity{
    R"sql(-- name: ImportV0InsertEntity :execrows
INSERT INTO v0_devices (org_id, v4_addr, device_id, disposition, reason, row)
VALUES ($1, $2, $3, $4, $5, $6)
ON CONFLICT (org_id, v4_addr) DO NOTHING
)sql"};

// An address that already has a lease keeps its purpose and held_until, even when $4 is later.
inline constexpr ExecRows<ImportV0LeaseParams> ImportV0HoldLease{
    R"sql(-- name: ImportV0HoldLease :execrows
INSERT INTO addr_leases (org_id, addr, purpose, held_until)
VALUES ($1, $2, $3, $4)
ON CONFLICT (org_id, addr) DO NOTHING
)sql"};

// Looks at the id alone, so it can tell a site that is already there from an insert that
// ImportV0InsertSite dropped over some other unique constraint.
inline constexpr One<bool, OrgAndId> ImportV0HasSite{
    R"sql(-- name: ImportV0HasSite :one
SELECT EXISTS (SELECT 1 FROM sites WHERE org_id = $1 AND id = $2)
)sql"};

// $2 fills both id and slug. Without a conflict target, a clash on any unique constraint of the
// table skips the row and counts 0.
inline constexpr ExecRows<ImportV0SiteParams> ImportV0InsertSite{
    R"sql(-- name: ImportV0InsertSite :execrows
INSERT INTO sites (org_id, id, slug, lan_cidrs, nat_slice)
VALUES ($1, $2, $2, $3, $4)
ON CONFLICT DO NOTHING
)sql"};

// The NOT EXISTS test needs no unique constraint on the pair. It ignores purpose, so a prefix
// already held for another purpose stays as it is and counts 0.
inline constexpr ExecRows<ImportV0PrefixParams> ImportV0ReservePrefix{
    R"sql(-- name: ImportV0ReservePrefix :execrows
INSERT INTO prefixes (org_id, prefix, purpose)
SELECT $1::text, $2::cidr, $3::text
WHERE NOT EXISTS (SELECT 1 FROM prefixes WHERE org_id = $1 AND prefix = $2)
)sql"};

inline constexpr ExecRows<ImportV0NatParams> ImportV0InsertNat{
    R"sql(-- name: ImportV0InsertNat :execrows
INSERT INTO nat_mappings (org_id, id, site_id, nat_ip, lan_ip, ports, zone, profiles, name, family)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, 'v4')
ON CONFLICT DO NOTHING
)sql"};

// Only the org's own entries are compared: org_id = $1 is not true for a shared row whose org_id
// is NULL, so a shared entry of the same name does not stop the insert. An existing entry of the
// org keeps its cidrs and notes.
inline constexpr ExecRows<ImportV0CatalogParams> ImportV0InsertCatalog{
    R"sql(-- name: ImportV0InsertCatalog :execrows
INSERT INTO egress_catalog (org_id, name, cidrs, notes)
SELECT $1::text, $2::text, $3::cidr[], $4::text
WHERE NOT EXISTS (SELECT 1 FROM egress_catalog WHERE org_id = $1 AND name = $2)
)sql"};

inline constexpr ExecRows<ImportV0EgressParams> ImportV0InsertEgress{
    R"sql(-- name: ImportV0InsertEgress :execrows
INSERT INTO egress_rows (org_id, name, catalog_ref, cidrs, status, anchor_sites, device_scope)
VALUES ($1, $2, $3, $4, $5, $6, $7)
ON CONFLICT DO NOTHING
)sql"};

// A profile of that name keeps its stored ports, even when $3 differs.
inline constexpr ExecRows<ImportV0ProfileParams> ImportV0InsertProfile{
    R"sql(-- name: ImportV0InsertProfile :execrows
INSERT INTO profiles (org_id, name, ports)
SELECT $1::text, $2::text, $3::jsonb
WHERE NOT EXISTS (SELECT 1 FROM profiles WHERE org_id = $1 AND name = $2)
)sql"};

// ProjectV0Gateways later reads the rows whose kind is 'gateway' from this table.
inline constexpr ExecRows<ImportV0EdgeParams> ImportV0InsertEdge{
    R"sql(-- name: ImportV0InsertEdge :execrows
INSERT INTO edge_plan (org_id, name, kind, v4_addr, site_id, v0_row)
VALUES ($1, $2, $3, $4, $5, $6)
ON CONFLICT DO NOTHING
)sql"};

inline constexpr ExecRows<ImportV0NameParams> ImportV0InsertName{
    R"sql(-- name: ImportV0InsertName :execrows
INSERT INTO names (org_id, label, target, state)
VALUES ($1, $2, $3, 'internal')
ON CONFLICT DO NOTHING
)sql"};

// The reason matters beyond display: ProjectV0NativeBlocklist leaves out entries whose reason
// starts with 'v0:', so that prefix marks an entry as imported.
inline constexpr ExecRows<ImportV0BlockParams> ImportV0InsertBlock{
    R"sql(-- name: ImportV0InsertBlock :execrows
INSERT INTO blocklist (org_id, fp, reason, cert_not_after)
VALUES ($1, $2, $3, $4)
ON CONFLICT DO NOTHING
)sql"};

inline constexpr ExecRows<ImportV0RawBlockParams> ImportV0InsertRawBlock{
    R"sql(-- name: ImportV0InsertRawBlock :execrows
INSERT INTO v0_blocklist_raw (org_id, entry, form, reason)
VALUES ($1, $2, $3, $4)
ON CONFLICT DO NOTHING
)sql"};

inline constexpr ExecRows<ImportV0LedgerParams> ImportV0InsertLedger{
    R"sql(-- name: ImportV0InsertLedger :execrows
INSERT INTO v0_ledger (org_id, n, line, v4_addr, pubkey_fp, dadaze_cert_fp, issuance_path)
VALUES ($1, $2, $3, $4, $5, $6, $7)
ON CONFLICT DO NOTHING
)sql"};

// There is no conflict clause here, so a clash with a stored report fails the statement instead of
// being skipped.
inline constexpr Exec<ImportV0ReportParams> ImportV0InsertReport{
    R"sql(-- name: ImportV0InsertReport :exec
INSERT INTO v0_import_reports (org_id, run_id, mode, ok, report) VALUES ($1, $2, $3, $4, $5)
)sql"};

// The prefix comes from the live orgs row, the rest from the imported copy. An org that was never
// imported gives no row.
inline constexpr One<ProjectV0OrgRow, std::string> ProjectV0Org{R"sql(-- name: ProjectV0Org :one
SELECT v.slug, v.state, v.policy, v.catalogs, v.blocklist, v.site_rows, o.v4_prefix
FROM v0_orgs v JOIN orgs o ON o.id = v.org_id
WHERE v.org_id = $1
)sql"};

inline constexpr Many<ProjectV0ProfileRow, std::string> ProjectV0Profiles{
    R"sql(-- name: ProjectV0Profiles :many
SELECT name, ports FROM profiles WHERE org_id = $1 ORDER BY name
)sql"};

// An entry drops out once its certificate has expired, and a NULL reason or expiry drops it too,
// as neither test is then true. The fp breaks ties in created_at and keeps the order stable.
inline constexpr Many<std::string, std::string> ProjectV0NativeBlocklist{
    R"sql(-- name: ProjectV0NativeBlocklist :many
SELECT fp FROM blocklist
WHERE org_id = $1 AND cert_not_after > now() AND reason NOT LIKE 'v0:%'
ORDER BY created_at, fp
)sql"};

inline constexpr Many<ProjectV0GatewayRow, std::string> ProjectV0Gateways{
    R"sql(-- name: ProjectV0Gateways :many
SELECT name, site_id, v4_addr FROM edge_plan
WHERE org_id = $1 AND kind = 'gateway'
ORDER BY v4_addr
)sql"};

// Shared entries, whose org_id is NULL, come first. A name present in both sets appears twice,
// with the org's own entry last.
inline constexpr Many<ProjectV0CatalogRow, std::string> ProjectV0Catalog{
    R"sql(-- name: ProjectV0Catalog :many
SELECT name, cidrs FROM egress_catalog
WHERE org_id = $1 OR org_id IS NULL
ORDER BY org_id NULLS FIRST, name
)sql"};

// The inner join leaves out devices without a v0 entry and v0 entries without a device. No order
// is set, so callers must not rely on one.
inline constexpr Many<ProjectV0DeviceRow, std::string> ProjectV0Devices{
    R"sql(-- name: ProjectV0Devices :many
SELECT d.id, d.zone, d.posture, d.profiles, d.agent, v.v4_addr, v.row
FROM devices d JOIN v0_devices v ON v.org_id = d.org_id AND v.device_id = d.id
WHERE d.org_id = $1
)sql"};

inline constexpr Many<VerifyV0DeviceRow, std::string> VerifyV0Devices{
    R"sql(-- name: VerifyV0Devices :many
SELECT v4_addr, coalesce(device_id, ''), disposition, reason
FROM v0_devices WHERE org_id = $1
ORDER BY v4_addr
)sql"};

// Newest means the latest expiry, not the latest issue: a certificate issued in April and valid to
// December wins over one issued in May and valid to June. The state is returned but not filtered,
// so the caller has to check it.
inline constexpr One<VerifyCertRow, VerifyCertParams> VerifyNewestCert{
    R"sql(-- name: VerifyNewestCert :one
SELECT fp, pem, state FROM issued_certs
WHERE org_id = $1 AND device_id = $2
ORDER BY not_after DESC, created_at DESC
LIMIT 1
)sql"};

inline constexpr Many<std::string, std::string> VerifyRawBlocklist{
    R"sql(-- name: VerifyRawBlocklist :many
SELECT entry FROM v0_blocklist_raw WHERE org_id = $1 ORDER BY entry
)sql"};

inline constexpr One<int64_t, std::string> TrustPrepV0Orgs{R"sql(-- name: TrustPrepV0Orgs :one
SELECT count(*) FROM v0_orgs WHERE org_id = $1
)sql"};

// Run this before TrustPrepInsert, so that the new row is the org's only one in state 'prepared'.
// Imported rows are left alone.
inline constexpr Exec<std::string> TrustPrepSupersede{R"sql(-- name: TrustPrepSupersede :exec
UPDATE v0_trust_prepared SET state = 'superseded' WHERE org_id = $1 AND state = 'prepared'
)sql"};

inline constexpr Exec<TrustPrepInsertParams> TrustPrepInsert{
    R"sql(-- name: TrustPrepInsert :exec
INSERT INTO v0_trust_prepared (org_id, epoch, body, body_sha, root_kid, state)
VALUES ($1, 1, $2, $3, $4, 'prepared')
)sql"};

// Finds the body only while it is still prepared: one that was superseded or imported gives no
// row, even with the right hash.
inline constexpr One<TrustPrepRow, TrustPrepShaParams> TrustPrepGet{
    R"sql(-- name: TrustPrepGet :one
SELECT body, root_kid FROM v0_trust_prepared
WHERE org_id = $1 AND epoch = 1 AND state = 'prepared' AND body_sha = $2
)sql"};

// Matches on org and hash whatever the state, so the check that the body is still prepared rests
// on a TrustPrepGet before it.
inline constexpr Exec<TrustPrepShaParams> TrustPrepMarkImported{
    R"sql(-- name: TrustPrepMarkImported :exec
UPDATE v0_trust_prepared SET state = 'imported' WHERE org_id = $1 AND body_sha = $2
)sql"};

// min over no rows still returns one row holding NULL, so an org without log entries gives an
// empty optional rather than no row.
inline constexpr One<std::optional<Time>, std::string> ShadowSince{
    R"sql(-- name: ShadowSince :one
SELECT min(created_at) FROM v0_shadow_log WHERE org_id = $1
)sql"};

// The left join keeps active devices that have no log entry, and count(l.id) gives them 0 where
// count(*) would give 1. Their flags default to true, so read the flags together with the count:
// 0, true, true means nothing was observed. Three entries with one failed render give 3 and a
// false render flag.
inline constexpr Many<ShadowDeviceRow, std::string> ShadowDevices{
    R"sql(-- name: ShadowDevices :many
SELECT d.id, count(l.id), coalesce(bool_and(l.kid_ok), true), coalesce(bool_and(l.render_ok), true)
FROM devices d
JOIN v0_devices v ON v.org_id = d.org_id AND v.device_id = d.id
LEFT JOIN v0_shadow_log l ON l.org_id = d.org_id AND l.device_id = d.id
WHERE d.org_id = $1 AND d.status = 'active'
GROUP BY d.id
ORDER BY d.id
)sql"};

// A device's own ring wins over the org's. Devices of every status are listed, unlike in
// ShadowDevices, so the caller must look at the status column.
inline constexpr Many<HandoffDeviceRow, std::string> HandoffDevices{
    R"sql(-- name: HandoffDevices :many
SELECT d.id, host(v.v4_addr), d.name, d.agent, d.transport, d.handoff_ready,
       coalesce(d.ring, o.ring), d.groups, d.status
FROM v0_devices v
JOIN devices d ON d.org_id = v.org_id AND d.id = v.device_id
JOIN orgs o ON o.id = d.org_id
WHERE v.org_id = $1
ORDER BY v.v4_addr
)sql"};

inline constexpr ExecRows<HandoffMarkParams> HandoffMark{R"sql(-- name: HandoffMark :execrows
UPDATE devices SET handoff_ready = $3, updated_at = now() WHERE org_id = $1 AND id = $2
)sql"};

}  // namespace korvel::store::db::sql
