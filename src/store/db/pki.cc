#include "store/db/pki.h"

#include "store/record.h"

namespace korvel::store::db {
namespace {

// --- CAs ----------------------------------------------------------------------

constexpr std::string_view kInsertCA = R"sql(-- name: InsertCA :exec
INSERT INTO cas
  (id, org_id, ca_sha, networks, unsafe_networks, not_before, not_after, pem, state,
   signer_key_ref)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)
)sql";

constexpr std::string_view kListCAs = R"sql(-- name: ListCAs :many
SELECT id, org_id, ca_sha, curve, networks, unsafe_networks, not_before, not_after, pem, state,
       signer_key_ref, created_at, updated_at, origin
FROM cas
WHERE org_id = $1
ORDER BY not_before
)sql";

constexpr std::string_view kGetActiveCA = R"sql(-- name: GetActiveCA :one
SELECT id, org_id, ca_sha, curve, networks, unsafe_networks, not_before, not_after, pem, state,
       signer_key_ref, created_at, updated_at, origin
FROM cas
WHERE org_id = $1 AND state = 'active'
)sql";

constexpr std::string_view kGetCAByID = R"sql(-- name: GetCAByID :one
SELECT id, org_id, ca_sha, curve, networks, unsafe_networks, not_before, not_after, pem, state,
       signer_key_ref, created_at, updated_at, origin
FROM cas
WHERE org_id = $1 AND id = $2
)sql";

constexpr std::string_view kSetCAState = R"sql(-- name: SetCAState :exec
UPDATE cas SET state = $3
WHERE org_id = $1 AND id = $2
)sql";

constexpr std::string_view kCountLiveCertsByCA = R"sql(-- name: CountLiveCertsByCA :one
SELECT count(*)
FROM issued_certs
WHERE org_id = $1 AND ca_id = $2 AND state IN ('staged', 'live') AND not_after > now()
)sql";

// --- certificates -------------------------------------------------------------

constexpr std::string_view kGetCertByFP = R"sql(-- name: GetCertByFP :one
SELECT fp, org_id, ca_id, device_id, subject_kind, host_pub, networks, groups, not_before,
       not_after, issuance_path, state, pem, created_at, updated_at, tech_user, tech_kid
FROM issued_certs
WHERE org_id = $1 AND fp = $2
)sql";

constexpr std::string_view kGetLatestCertForDevice = R"sql(-- name: GetLatestCertForDevice :one
SELECT fp, org_id, ca_id, device_id, subject_kind, host_pub, networks, groups, not_before,
       not_after, issuance_path, state, pem, created_at, updated_at, tech_user, tech_kid
FROM issued_certs
WHERE org_id = $1 AND device_id = $2 AND state IN ('staged', 'live')
ORDER BY not_after DESC, created_at DESC
LIMIT 1
)sql";

constexpr std::string_view kListDeviceCerts = R"sql(-- name: ListDeviceCerts :many
SELECT fp, org_id, ca_id, device_id, subject_kind, host_pub, networks, groups, not_before,
       not_after, issuance_path, state, pem, created_at, updated_at, tech_user, tech_kid
FROM issued_certs
WHERE org_id = $1 AND device_id = $2
ORDER BY not_after DESC
)sql";

constexpr std::string_view kSetCertState = R"sql(-- name: SetCertState :exec
UPDATE issued_certs SET state = $3
WHERE org_id = $1 AND fp = $2
)sql";

constexpr std::string_view kSupersedeOtherCerts = R"sql(-- name: SupersedeOtherCerts :exec
UPDATE issued_certs SET state = 'superseded'
WHERE org_id = $1 AND device_id = $2 AND state IN ('staged', 'live') AND fp <> $3
)sql";

// An edge host holds no overlay certificate and is left out; a device
// without a staged or live certificate reads the epoch for both times.
constexpr std::string_view kCertWatchRows = R"sql(-- name: CertWatchRows :many
SELECT d.id, d.kind, d.last_seen, (c.not_after IS NOT NULL) AS has_cert,
       coalesce(c.not_before, 'epoch'::timestamptz)::timestamptz AS not_before,
       coalesce(c.not_after, 'epoch'::timestamptz)::timestamptz AS not_after
FROM devices d
LEFT JOIN LATERAL (
  SELECT ic.not_before, ic.not_after
  FROM issued_certs ic
  WHERE ic.org_id = d.org_id AND ic.device_id = d.id AND ic.state IN ('staged', 'live')
  ORDER BY ic.not_after DESC
  LIMIT 1) c ON true
WHERE d.org_id = $1 AND d.status = 'active' AND d.kind <> 'edgehost'
ORDER BY d.id
)sql";

constexpr std::string_view kCountSignerRefusals = R"sql(-- name: CountSignerRefusals :many
SELECT op, subject, count(*)::integer AS n
FROM signer_audit
WHERE org_id = $1 AND ts >= $2 AND op LIKE 'Issue%.refused'
GROUP BY op, subject
HAVING count(*) >= 2
ORDER BY op, subject
)sql";

// --- blocklist ----------------------------------------------------------------

// The first reason and expiry stay.
constexpr std::string_view kInsertBlocklist = R"sql(-- name: InsertBlocklist :exec
INSERT INTO blocklist (org_id, fp, reason, cert_not_after)
VALUES ($1, $2, $3, $4)
ON CONFLICT (org_id, fp) DO NOTHING
)sql";

// Only "tags-removed" gives way to a later reason; the expiry never changes.
constexpr std::string_view kInsertBlocklistOverTagsRemoved =
    R"sql(-- name: InsertBlocklistOverTagsRemoved :exec
INSERT INTO blocklist (org_id, fp, reason, cert_not_after)
VALUES ($1, $2, $3, $4)
ON CONFLICT (org_id, fp) DO UPDATE SET reason = EXCLUDED.reason
WHERE blocklist.reason = 'tags-removed'
)sql";

constexpr std::string_view kIsBlocklisted = R"sql(-- name: IsBlocklisted :one
SELECT EXISTS (SELECT 1 FROM blocklist WHERE org_id = $1 AND fp = $2)
)sql";

constexpr std::string_view kBlocklistReason = R"sql(-- name: BlocklistReason :one
SELECT reason
FROM blocklist
WHERE org_id = $1 AND fp = $2
)sql";

constexpr std::string_view kListBlocklist = R"sql(-- name: ListBlocklist :many
SELECT fp
FROM blocklist
WHERE org_id = $1 AND cert_not_after > now()
ORDER BY fp
)sql";

}  // namespace

Status PkiQueries::InsertCA(const Context& ctx, const InsertCAParams& arg) {
  return ExecOnly(ctx, db(), kInsertCA, ParamsOf(arg));
}
Result<std::vector<Ca>> PkiQueries::ListCAs(const Context& ctx, const std::string& org_id) {
  return QueryMany<Ca>(ctx, db(), kListCAs, Args(org_id));
}
Result<Ca> PkiQueries::GetActiveCA(const Context& ctx, const std::string& org_id) {
  return QueryOne<Ca>(ctx, db(), kGetActiveCA, Args(org_id));
}
Result<Ca> PkiQueries::GetCAByID(const Context& ctx, const GetCAByIDParams& arg) {
  return QueryOne<Ca>(ctx, db(), kGetCAByID, ParamsOf(arg));
}
Status PkiQueries::SetCAState(const Context& ctx, const SetCAStateParams& arg) {
  return ExecOnly(ctx, db(), kSetCAState, ParamsOf(arg));
}
Result<int64_t> PkiQueries::CountLiveCertsByCA(const Context& ctx,
                                               const CountLiveCertsByCAParams& arg) {
  return QueryOne<int64_t>(ctx, db(), kCountLiveCertsByCA, ParamsOf(arg));
}

Result<IssuedCert> PkiQueries::GetCertByFP(const Context& ctx, const GetCertByFPParams& arg) {
  return QueryOne<IssuedCert>(ctx, db(), kGetCertByFP, ParamsOf(arg));
}
Result<IssuedCert> PkiQueries::GetLatestCertForDevice(const Context& ctx,
                                                      const GetLatestCertForDeviceParams& arg) {
  return QueryOne<IssuedCert>(ctx, db(), kGetLatestCertForDevice, ParamsOf(arg));
}
Result<std::vector<IssuedCert>> PkiQueries::ListDeviceCerts(const Context& ctx,
                                                            const ListDeviceCertsParams& arg) {
  return QueryMany<IssuedCert>(ctx, db(), kListDeviceCerts, ParamsOf(arg));
}
Status PkiQueries::SetCertState(const Context& ctx, const SetCertStateParams& arg) {
  return ExecOnly(ctx, db(), kSetCertState, ParamsOf(arg));
}
Status PkiQueries::SupersedeOtherCerts(const Context& ctx, const SupersedeOtherCertsParams& arg) {
  return ExecOnly(ctx, db(), kSupersedeOtherCerts, ParamsOf(arg));
}
Result<std::vector<CertWatchRowsRow>> PkiQueries::CertWatchRows(const Context& ctx,
                                                                const std::string& org_id) {
  return QueryMany<CertWatchRowsRow>(ctx, db(), kCertWatchRows, Args(org_id));
}
Result<std::vector<CountSignerRefusalsRow>> PkiQueries::CountSignerRefusals(
    const Context& ctx, const CountSignerRefusalsParams& arg) {
  return QueryMany<CountSignerRefusalsRow>(ctx, db(), kCountSignerRefusals, ParamsOf(arg));
}

Status PkiQueries::InsertBlocklist(const Context& ctx, const InsertBlocklistParams& arg) {
  return ExecOnly(ctx, db(), kInsertBlocklist, ParamsOf(arg));
}
Status PkiQueries::InsertBlocklistOverTagsRemoved(const Context& ctx,
                                                  const InsertBlocklistOverTagsRemovedParams& arg) {
  return ExecOnly(ctx, db(), kInsertBlocklistOverTagsRemoved, ParamsOf(arg));
}
Result<bool> PkiQueries::IsBlocklisted(const Context& ctx, const IsBlocklistedParams& arg) {
  return QueryOne<bool>(ctx, db(), kIsBlocklisted, ParamsOf(arg));
}
Result<std::string> PkiQueries::BlocklistReason(const Context& ctx,
                                                const BlocklistReasonParams& arg) {
  return QueryOne<std::string>(ctx, db(), kBlocklistReason, ParamsOf(arg));
}
Result<std::vector<std::string>> PkiQueries::ListBlocklist(const Context& ctx,
                                                           const std::string& org_id) {
  return QueryMany<std::string>(ctx, db(), kListBlocklist, Args(org_id));
}

const std::vector<NamedStatement>& PkiQueries::Statements() {
  static const std::vector<NamedStatement> all = {
      {"InsertCA", kInsertCA},
      {"ListCAs", kListCAs},
      {"GetActiveCA", kGetActiveCA},
      {"GetCAByID", kGetCAByID},
      {"SetCAState", kSetCAState},
      {"CountLiveCertsByCA", kCountLiveCertsByCA},
      {"GetCertByFP", kGetCertByFP},
      {"GetLatestCertForDevice", kGetLatestCertForDevice},
      {"ListDeviceCerts", kListDeviceCerts},
      {"SetCertState", kSetCertState},
      {"SupersedeOtherCerts", kSupersedeOtherCerts},
      {"CertWatchRows", kCertWatchRows},
      {"CountSignerRefusals", kCountSignerRefusals},
      {"InsertBlocklist", kInsertBlocklist},
      {"InsertBlocklistOverTagsRemoved", kInsertBlocklistOverTagsRemoved},
      {"IsBlocklisted", kIsBlocklisted},
      {"BlocklistReason", kBlocklistReason},
      {"ListBlocklist", kListBlocklist},
  };
  return all;
}

}  // namespace korvel::store::db
