// The statement texts of store/db/names.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/names.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

// Pairs each SQL text with a template type that fixes its parameter type and, for reads, its row
// type. The placeholders line up with the order in which the parameter struct describes its
// fields: for UpsertZoneParams $1 is org_id, $2 is zone and $3 is delegation_state, so the two
// must change together. $1 is the org in each statement, which keeps reads and writes within one
// org.
inline constexpr One<Zone, OrgID> GetZone{R"sql(-- name: GetZone :one
SELECT org_id, zone, delegation_state, dnssec_ds, acme_account, created_at, updated_at,
       acme_account_url
FROM zones
WHERE org_id = $1
)sql"};

// The conflict clause covers org_id only. A violation of another unique constraint, such as a zone
// name held by a different org, still fails the statement.
inline constexpr Exec<UpsertZoneParams> UpsertZone{R"sql(-- name: UpsertZone :exec
INSERT INTO zones (org_id, zone, delegation_state)
VALUES ($1, $2, $3)
ON CONFLICT (org_id) DO UPDATE SET delegation_state = EXCLUDED.delegation_state
)sql"};

// Both columns are written on each call, and an absent optional is stored as NULL. Passing just
// one of them therefore erases the other.
inline constexpr Exec<SetZoneACMEParams> SetZoneACME{R"sql(-- name: SetZoneACME :exec
UPDATE zones SET acme_account = $2, acme_account_url = $3
WHERE org_id = $1
)sql"};

inline constexpr One<Name, OrgAndLabel> GetName{R"sql(-- name: GetName :one
SELECT org_id, label, target, state, published_gen, publish_state, flagged, created_at,
       updated_at, published_value
FROM names
WHERE org_id = $1 AND label = $2
)sql"};

// The WHERE belongs to the DO UPDATE: if "www" is stored with target device:a, a call with
// device:b neither inserts nor updates and counts 0. The SET list leaves out published_value, so
// this statement keeps the value last published.
inline constexpr ExecRows<SetNameSameTargetParams> SetNameSameTarget{
    R"sql(-- name: SetNameSameTarget :execrows
INSERT INTO names (org_id, label, target, state, published_gen, publish_state)
VALUES ($1, $2, $3, $4, $5, $6)
ON CONFLICT (org_id, label) DO UPDATE
SET state = EXCLUDED.state, published_gen = EXCLUDED.published_gen,
    publish_state = EXCLUDED.publish_state
WHERE names.target = EXCLUDED.target
)sql"};

// An absent published_value overwrites the stored one with NULL; the target, state and generation
// stay as they are.
inline constexpr Exec<SetNamePublishedParams> SetNamePublished{R"sql(-- name: SetNamePublished :exec
UPDATE names SET publish_state = $3, published_value = $4
WHERE org_id = $1 AND label = $2
)sql"};

inline constexpr ExecRows<OrgAndLabel> DeleteName{R"sql(-- name: DeleteName :execrows
DELETE FROM names
WHERE org_id = $1 AND label = $2
)sql"};

// On a known (org_id, fp) the first row keeps its PEM, order URL and renewal flag. Other
// violations, such as an unknown device, still fail.
inline constexpr Exec<InsertTLSBundleParams> InsertTLSBundle{R"sql(-- name: InsertTLSBundle :exec
INSERT INTO tls_bundles
  (org_id, device_id, zone, label, fp, cert_pem, not_after, spki_sha256, order_url, renewal)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)
ON CONFLICT (org_id, fp) DO NOTHING
)sql"};

inline constexpr Exec<OrgAndFp> DeleteTLSBundle{R"sql(-- name: DeleteTLSBundle :exec
DELETE FROM tls_bundles
WHERE org_id = $1 AND fp = $2
)sql"};

inline constexpr Exec<OrgAndDevice> DeleteDeviceTLSBundles{
    R"sql(-- name: DeleteDeviceTLSBundles :exec
DELETE FROM tls_bundles
WHERE org_id = $1 AND device_id = $2
)sql"};

// The comparison is strict, so a certificate whose not_after equals now() is already left out.
// Rows with equal not_after come in no fixed order.
inline constexpr Many<TlsBundle, OrgAndDevice> ListLiveDeviceTLSBundles{
    R"sql(-- name: ListLiveDeviceTLSBundles :many
SELECT org_id, fp, cert_pem, not_after, created_at, updated_at, zone, device_id, label,
       spki_sha256, order_url, renewal
FROM tls_bundles
WHERE org_id = $1 AND device_id = $2 AND not_after > now()
ORDER BY not_after
)sql"};

// DISTINCT ON keeps the first row of each zone in sort order, so zone must lead the ORDER BY and
// the two DESC keys decide which row wins.
inline constexpr Many<TlsBundle, OrgAndDevice> LatestDeviceTLSBundles{
    R"sql(-- name: LatestDeviceTLSBundles :many
SELECT DISTINCT ON (zone)
       org_id, fp, cert_pem, not_after, created_at, updated_at, zone, device_id, label,
       spki_sha256, order_url, renewal
FROM tls_bundles
WHERE org_id = $1 AND device_id = $2 AND not_after > now()
ORDER BY zone, not_after DESC, created_at DESC
)sql"};

// The key includes the device, since two devices may hold certificates for one zone.
inline constexpr Many<TlsBundle, OrgID> LatestTLSBundles{R"sql(-- name: LatestTLSBundles :many
SELECT DISTINCT ON (device_id, zone)
       org_id, fp, cert_pem, not_after, created_at, updated_at, zone, device_id, label,
       spki_sha256, order_url, renewal
FROM tls_bundles
WHERE org_id = $1
ORDER BY device_id, zone, not_after DESC, created_at DESC
)sql"};

inline constexpr Many<std::string, OrgID> TLSBundleCerts{R"sql(-- name: TLSBundleCerts :many
SELECT cert_pem
FROM tls_bundles
WHERE org_id = $1
)sql"};

inline constexpr One<int64_t, CountNewTLSBundlesParams> CountNewTLSBundles{
    R"sql(-- name: CountNewTLSBundles :one
SELECT count(*)
FROM tls_bundles
WHERE org_id = $1 AND NOT renewal AND created_at > $2
)sql"};

// NOT EXISTS drops a row when the same device and zone has one that expires later. Two rows
// sharing the latest not_after don't exclude each other, so both are returned. There is no lower
// bound on not_after: a newest certificate that has already expired is listed too.
inline constexpr Many<TLSCertsExpiringRow, TLSCertsExpiringParams> TLSCertsExpiring{
    R"sql(-- name: TLSCertsExpiring :many
SELECT t.device_id, d.name, t.zone, t.label, t.not_after
FROM tls_bundles t
JOIN devices d ON d.org_id = t.org_id AND d.id = t.device_id
WHERE t.org_id = $1 AND t.not_after < $2 AND d.status = 'active' AND d.last_seen >= $3
  AND NOT EXISTS (
    SELECT 1 FROM tls_bundles n
    WHERE n.org_id = t.org_id AND n.device_id = t.device_id AND n.zone = t.zone
      AND n.not_after > t.not_after)
ORDER BY t.not_after, t.device_id, t.zone
)sql"};

// created_at is not in the SET list, so a replaced request keeps the time of the first one.
inline constexpr Exec<UpsertTLSCSRParams> UpsertTLSCSR{R"sql(-- name: UpsertTLSCSR :exec
INSERT INTO tls_csrs (org_id, device_id, zone, csr, spki_sha256)
VALUES ($1, $2, $3, $4, $5)
ON CONFLICT (org_id, device_id, zone) DO UPDATE
SET csr = EXCLUDED.csr, spki_sha256 = EXCLUDED.spki_sha256
)sql"};

inline constexpr Many<TlsCsr, OrgAndDevice> ListDeviceTLSCSRs{R"sql(-- name: ListDeviceTLSCSRs :many
SELECT org_id, device_id, zone, csr, spki_sha256, created_at, updated_at
FROM tls_csrs
WHERE org_id = $1 AND device_id = $2
ORDER BY zone
)sql"};

inline constexpr Many<TlsCsr, OrgID> ListTLSCSRs{R"sql(-- name: ListTLSCSRs :many
SELECT org_id, device_id, zone, csr, spki_sha256, created_at, updated_at
FROM tls_csrs
WHERE org_id = $1
ORDER BY device_id, zone
)sql"};

inline constexpr Exec<OrgAndDevice> DeleteDeviceTLSCSRs{R"sql(-- name: DeleteDeviceTLSCSRs :exec
DELETE FROM tls_csrs
WHERE org_id = $1 AND device_id = $2
)sql"};

}  // namespace korvel::store::db::sql
