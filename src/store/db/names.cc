#include "store/db/names.h"

#include "store/record.h"

namespace korvel::store::db {
namespace {

// --- zone and names -----------------------------------------------------------

constexpr std::string_view kGetZone = R"sql(-- name: GetZone :one
SELECT org_id, zone, delegation_state, dnssec_ds, acme_account, created_at, updated_at,
       acme_account_url
FROM zones
WHERE org_id = $1
)sql";

// An existing zone row keeps its name, DS record and ACME columns.
constexpr std::string_view kUpsertZone = R"sql(-- name: UpsertZone :exec
INSERT INTO zones (org_id, zone, delegation_state)
VALUES ($1, $2, $3)
ON CONFLICT (org_id) DO UPDATE SET delegation_state = EXCLUDED.delegation_state
)sql";

constexpr std::string_view kSetZoneACME = R"sql(-- name: SetZoneACME :exec
UPDATE zones SET acme_account = $2, acme_account_url = $3
WHERE org_id = $1
)sql";

constexpr std::string_view kGetName = R"sql(-- name: GetName :one
SELECT org_id, label, target, state, published_gen, publish_state, flagged, created_at,
       updated_at, published_value
FROM names
WHERE org_id = $1 AND label = $2
)sql";

// A label that belongs to another target is left untouched (count 0).
constexpr std::string_view kSetNameSameTarget = R"sql(-- name: SetNameSameTarget :execrows
INSERT INTO names (org_id, label, target, state, published_gen, publish_state)
VALUES ($1, $2, $3, $4, $5, $6)
ON CONFLICT (org_id, label) DO UPDATE
SET state = EXCLUDED.state, published_gen = EXCLUDED.published_gen,
    publish_state = EXCLUDED.publish_state
WHERE names.target = EXCLUDED.target
)sql";

constexpr std::string_view kSetNamePublished = R"sql(-- name: SetNamePublished :exec
UPDATE names SET publish_state = $3, published_value = $4
WHERE org_id = $1 AND label = $2
)sql";

constexpr std::string_view kDeleteName = R"sql(-- name: DeleteName :execrows
DELETE FROM names
WHERE org_id = $1 AND label = $2
)sql";

// --- TLS certificates and requests ----------------------------------------------

constexpr std::string_view kInsertTLSBundle = R"sql(-- name: InsertTLSBundle :exec
INSERT INTO tls_bundles
  (org_id, device_id, zone, label, fp, cert_pem, not_after, spki_sha256, order_url, renewal)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)
ON CONFLICT (org_id, fp) DO NOTHING
)sql";

constexpr std::string_view kDeleteTLSBundle = R"sql(-- name: DeleteTLSBundle :exec
DELETE FROM tls_bundles
WHERE org_id = $1 AND fp = $2
)sql";

constexpr std::string_view kDeleteDeviceTLSBundles = R"sql(-- name: DeleteDeviceTLSBundles :exec
DELETE FROM tls_bundles
WHERE org_id = $1 AND device_id = $2
)sql";

constexpr std::string_view kListLiveDeviceTLSBundles =
    R"sql(-- name: ListLiveDeviceTLSBundles :many
SELECT org_id, fp, cert_pem, not_after, created_at, updated_at, zone, device_id, label,
       spki_sha256, order_url, renewal
FROM tls_bundles
WHERE org_id = $1 AND device_id = $2 AND not_after > now()
ORDER BY not_after
)sql";

// Per zone the unexpired row with the latest not_after, then created_at.
constexpr std::string_view kLatestDeviceTLSBundles = R"sql(-- name: LatestDeviceTLSBundles :many
SELECT DISTINCT ON (zone)
       org_id, fp, cert_pem, not_after, created_at, updated_at, zone, device_id, label,
       spki_sha256, order_url, renewal
FROM tls_bundles
WHERE org_id = $1 AND device_id = $2 AND not_after > now()
ORDER BY zone, not_after DESC, created_at DESC
)sql";

// Expired rows count too, so the caller sees that a renewal is due.
constexpr std::string_view kLatestTLSBundles = R"sql(-- name: LatestTLSBundles :many
SELECT DISTINCT ON (device_id, zone)
       org_id, fp, cert_pem, not_after, created_at, updated_at, zone, device_id, label,
       spki_sha256, order_url, renewal
FROM tls_bundles
WHERE org_id = $1
ORDER BY device_id, zone, not_after DESC, created_at DESC
)sql";

constexpr std::string_view kTLSBundleCerts = R"sql(-- name: TLSBundleCerts :many
SELECT cert_pem
FROM tls_bundles
WHERE org_id = $1
)sql";

constexpr std::string_view kCountNewTLSBundles = R"sql(-- name: CountNewTLSBundles :one
SELECT count(*)
FROM tls_bundles
WHERE org_id = $1 AND NOT renewal AND created_at > $2
)sql";

// Only the newest certificate per device and zone is judged; a device never
// seen, or an absent last-seen bound, never qualifies.
constexpr std::string_view kTLSCertsExpiring = R"sql(-- name: TLSCertsExpiring :many
SELECT t.device_id, d.name, t.zone, t.label, t.not_after
FROM tls_bundles t
JOIN devices d ON d.org_id = t.org_id AND d.id = t.device_id
WHERE t.org_id = $1 AND t.not_after < $2 AND d.status = 'active' AND d.last_seen >= $3
  AND NOT EXISTS (
    SELECT 1 FROM tls_bundles n
    WHERE n.org_id = t.org_id AND n.device_id = t.device_id AND n.zone = t.zone
      AND n.not_after > t.not_after)
ORDER BY t.not_after, t.device_id, t.zone
)sql";

constexpr std::string_view kUpsertTLSCSR = R"sql(-- name: UpsertTLSCSR :exec
INSERT INTO tls_csrs (org_id, device_id, zone, csr, spki_sha256)
VALUES ($1, $2, $3, $4, $5)
ON CONFLICT (org_id, device_id, zone) DO UPDATE
SET csr = EXCLUDED.csr, spki_sha256 = EXCLUDED.spki_sha256
)sql";

constexpr std::string_view kListDeviceTLSCSRs = R"sql(-- name: ListDeviceTLSCSRs :many
SELECT org_id, device_id, zone, csr, spki_sha256, created_at, updated_at
FROM tls_csrs
WHERE org_id = $1 AND device_id = $2
ORDER BY zone
)sql";

constexpr std::string_view kListTLSCSRs = R"sql(-- name: ListTLSCSRs :many
SELECT org_id, device_id, zone, csr, spki_sha256, created_at, updated_at
FROM tls_csrs
WHERE org_id = $1
ORDER BY device_id, zone
)sql";

constexpr std::string_view kDeleteDeviceTLSCSRs = R"sql(-- name: DeleteDeviceTLSCSRs :exec
DELETE FROM tls_csrs
WHERE org_id = $1 AND device_id = $2
)sql";

}  // namespace

Result<Zone> NamesQueries::GetZone(const Context& ctx, const std::string& org_id) {
  return QueryOne<Zone>(ctx, db(), kGetZone, Args(org_id));
}
Status NamesQueries::UpsertZone(const Context& ctx, const UpsertZoneParams& arg) {
  return ExecOnly(ctx, db(), kUpsertZone, ParamsOf(arg));
}
Status NamesQueries::SetZoneACME(const Context& ctx, const SetZoneACMEParams& arg) {
  return ExecOnly(ctx, db(), kSetZoneACME, ParamsOf(arg));
}
Result<Name> NamesQueries::GetName(const Context& ctx, const GetNameParams& arg) {
  return QueryOne<Name>(ctx, db(), kGetName, ParamsOf(arg));
}
Result<int64_t> NamesQueries::SetNameSameTarget(const Context& ctx,
                                                const SetNameSameTargetParams& arg) {
  return ExecRows(ctx, db(), kSetNameSameTarget, ParamsOf(arg));
}
Status NamesQueries::SetNamePublished(const Context& ctx, const SetNamePublishedParams& arg) {
  return ExecOnly(ctx, db(), kSetNamePublished, ParamsOf(arg));
}
Result<int64_t> NamesQueries::DeleteName(const Context& ctx, const DeleteNameParams& arg) {
  return ExecRows(ctx, db(), kDeleteName, ParamsOf(arg));
}

Status NamesQueries::InsertTLSBundle(const Context& ctx, const InsertTLSBundleParams& arg) {
  return ExecOnly(ctx, db(), kInsertTLSBundle, ParamsOf(arg));
}
Status NamesQueries::DeleteTLSBundle(const Context& ctx, const DeleteTLSBundleParams& arg) {
  return ExecOnly(ctx, db(), kDeleteTLSBundle, ParamsOf(arg));
}
Status NamesQueries::DeleteDeviceTLSBundles(const Context& ctx,
                                            const DeleteDeviceTLSBundlesParams& arg) {
  return ExecOnly(ctx, db(), kDeleteDeviceTLSBundles, ParamsOf(arg));
}
Result<std::vector<TlsBundle>> NamesQueries::ListLiveDeviceTLSBundles(
    const Context& ctx, const ListLiveDeviceTLSBundlesParams& arg) {
  return QueryMany<TlsBundle>(ctx, db(), kListLiveDeviceTLSBundles, ParamsOf(arg));
}
Result<std::vector<TlsBundle>> NamesQueries::LatestDeviceTLSBundles(
    const Context& ctx, const LatestDeviceTLSBundlesParams& arg) {
  return QueryMany<TlsBundle>(ctx, db(), kLatestDeviceTLSBundles, ParamsOf(arg));
}
Result<std::vector<TlsBundle>> NamesQueries::LatestTLSBundles(const Context& ctx,
                                                              const std::string& org_id) {
  return QueryMany<TlsBundle>(ctx, db(), kLatestTLSBundles, Args(org_id));
}
Result<std::vector<std::string>> NamesQueries::TLSBundleCerts(const Context& ctx,
                                                              const std::string& org_id) {
  return QueryMany<std::string>(ctx, db(), kTLSBundleCerts, Args(org_id));
}
Result<int64_t> NamesQueries::CountNewTLSBundles(const Context& ctx,
                                                 const CountNewTLSBundlesParams& arg) {
  return QueryOne<int64_t>(ctx, db(), kCountNewTLSBundles, ParamsOf(arg));
}
Result<std::vector<TLSCertsExpiringRow>> NamesQueries::TLSCertsExpiring(
    const Context& ctx, const TLSCertsExpiringParams& arg) {
  return QueryMany<TLSCertsExpiringRow>(ctx, db(), kTLSCertsExpiring, ParamsOf(arg));
}
Status NamesQueries::UpsertTLSCSR(const Context& ctx, const UpsertTLSCSRParams& arg) {
  return ExecOnly(ctx, db(), kUpsertTLSCSR, ParamsOf(arg));
}
Result<std::vector<TlsCsr>> NamesQueries::ListDeviceTLSCSRs(const Context& ctx,
                                                            const ListDeviceTLSCSRsParams& arg) {
  return QueryMany<TlsCsr>(ctx, db(), kListDeviceTLSCSRs, ParamsOf(arg));
}
Result<std::vector<TlsCsr>> NamesQueries::ListTLSCSRs(const Context& ctx,
                                                      const std::string& org_id) {
  return QueryMany<TlsCsr>(ctx, db(), kListTLSCSRs, Args(org_id));
}
Status NamesQueries::DeleteDeviceTLSCSRs(const Context& ctx, const DeleteDeviceTLSCSRsParams& arg) {
  return ExecOnly(ctx, db(), kDeleteDeviceTLSCSRs, ParamsOf(arg));
}

const std::vector<NamedStatement>& NamesQueries::Statements() {
  static const std::vector<NamedStatement> all = {
      {"GetZone", kGetZone},
      {"UpsertZone", kUpsertZone},
      {"SetZoneACME", kSetZoneACME},
      {"GetName", kGetName},
      {"SetNameSameTarget", kSetNameSameTarget},
      {"SetNamePublished", kSetNamePublished},
      {"DeleteName", kDeleteName},
      {"InsertTLSBundle", kInsertTLSBundle},
      {"DeleteTLSBundle", kDeleteTLSBundle},
      {"DeleteDeviceTLSBundles", kDeleteDeviceTLSBundles},
      {"ListLiveDeviceTLSBundles", kListLiveDeviceTLSBundles},
      {"LatestDeviceTLSBundles", kLatestDeviceTLSBundles},
      {"LatestTLSBundles", kLatestTLSBundles},
      {"TLSBundleCerts", kTLSBundleCerts},
      {"CountNewTLSBundles", kCountNewTLSBundles},
      {"TLSCertsExpiring", kTLSCertsExpiring},
      {"UpsertTLSCSR", kUpsertTLSCSR},
      {"ListDeviceTLSCSRs", kListDeviceTLSCSRs},
      {"ListTLSCSRs", kListTLSCSRs},
      {"DeleteDeviceTLSCSRs", kDeleteDeviceTLSCSRs},
  };
  return all;
}

}  // namespace korvel::store::db
