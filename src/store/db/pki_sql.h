// The statement texts of store/db/pki.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/pki.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

// Pairs each SQL text with its parameter type and result shape in one constant: Exec yields no
// rows, One a single row, Many a list. The placeholders follow the parameter's field order, so $1
// to $10 here line up with the ten values of InsertCAParams. Each statement writes or filters by
// org_id, which keeps one org's rows out of another's results. Certificates move through states,
// and the queries that look for usable ones treat 'staged' and 'live' alike.
inline constexpr Exec<InsertCAParams> InsertCA{R"sql(-- name: InsertCA :exec
INSERT INTO cas
  (id, org_id, ca_sha, networks, unsafe_networks, not_before, not_after, pem, state,
   signer_key_ref)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)
)sql"};

inline constexpr Many<Ca, std::string> ListCAs{R"sql(-- name: ListCAs :many
SELECT id, org_id, ca_sha, curve, networks, unsafe_networks, not_before, not_after, pem, state,
       signer_key_ref, created_at, updated_at, origin
FROM cas
WHERE org_id = $1
ORDER BY not_before
)sql"};

// There is no LIMIT, because the schema allows an org only one active CA. An org without one gives
// no row.
inline constexpr One<Ca, OrgID> GetActiveCA{R"sql(-- name: GetActiveCA :one
SELECT id, org_id, ca_sha, curve, networks, unsafe_networks, not_before, not_after, pem, state,
       signer_key_ref, created_at, updated_at, origin
FROM cas
WHERE org_id = $1 AND state = 'active'
)sql"};

inline constexpr One<Ca, OrgAndId> GetCAByID{R"sql(-- name: GetCAByID :one
SELECT id, org_id, ca_sha, curve, networks, unsafe_networks, not_before, not_after, pem, state,
       signer_key_ref, created_at, updated_at, origin
FROM cas
WHERE org_id = $1 AND id = $2
)sql"};

// An org may not have two active CAs, so a swap has to move the old one out of 'active' before it
// promotes the next.
inline constexpr Exec<SetCAStateParams> SetCAState{R"sql(-- name: SetCAState :exec
UPDATE cas SET state = $3
WHERE org_id = $1 AND id = $2
)sql"};

// The expiry test is needed because a row can stay 'live' after its not_after has passed. now() is
// the transaction's start time, so repeated counts in one transaction use the same cutoff.
inline constexpr One<int64_t, CountLiveCertsByCAParams> CountLiveCertsByCA{
    R"sql(-- name: CountLiveCertsByCA :one
SELECT count(*)
FROM issued_certs
WHERE org_id = $1 AND ca_id = $2 AND state IN ('staged', 'live') AND not_after > now()
)sql"};

inline constexpr One<IssuedCert, OrgAndFp> GetCertByFP{R"sql(-- name: GetCertByFP :one
SELECT fp, org_id, ca_id, device_id, subject_kind, host_pub, networks, groups, not_before,
       not_after, issuance_path, state, pem, created_at, updated_at, tech_user, tech_kid
FROM issued_certs
WHERE org_id = $1 AND fp = $2
)sql"};

// Expiry only orders the rows here, so a certificate past its not_after can still be returned.
// Equal expiries are settled by the later created_at. A null device matches nothing, since a
// comparison with NULL is not true.
inline constexpr One<IssuedCert, OrgAndMaybeDevice> GetLatestCertForDevice{
    R"sql(-- name: GetLatestCertForDevice :one
SELECT fp, org_id, ca_id, device_id, subject_kind, host_pub, networks, groups, not_before,
       not_after, issuance_path, state, pem, created_at, updated_at, tech_user, tech_kid
FROM issued_certs
WHERE org_id = $1 AND device_id = $2 AND state IN ('staged', 'live')
ORDER BY not_after DESC, created_at DESC
LIMIT 1
)sql"};

inline constexpr Many<IssuedCert, OrgNamedDevice> ListDeviceCerts{
    R"sql(-- name: ListDeviceCerts :many
SELECT fp, org_id, ca_id, device_id, subject_kind, host_pub, networks, groups, not_before,
       not_after, issuance_path, state, pem, created_at, updated_at, tech_user, tech_kid
FROM issued_certs
WHERE org_id = $1 AND device_id = $2
ORDER BY not_after DESC
)sql"};

inline constexpr Exec<SetCertStateParams> SetCertState{R"sql(-- name: SetCertState :exec
UPDATE issued_certs SET state = $3
WHERE org_id = $1 AND fp = $2
)sql"};

// If $3 is not one of the device's certificates, nothing is spared and all its staged and live
// ones are superseded.
inline constexpr Exec<SupersedeOtherCertsParams> SupersedeOtherCerts{
    R"sql(-- name: SupersedeOtherCerts :exec
UPDATE issued_certs SET state = 'superseded'
WHERE org_id = $1 AND device_id = $2 AND state IN ('staged', 'live') AND fp <> $3
)sql"};

// The left join on true keeps devices that have no usable certificate. Their dates become the
// epoch so that the columns are not null, and has_cert tells that filler from a real date.
inline constexpr Many<CertWatchRowsRow, std::string> CertWatchRows{
    R"sql(-- name: CertWatchRows :many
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
)sql"};

// The pattern takes in refusals of different issue operations, such as IssueCert.refused and
// IssueTechCert.refused, which are counted apart. The window includes its start, and a single
// refusal is left out.
inline constexpr Many<CountSignerRefusalsRow, CountSignerRefusalsParams> CountSignerRefusals{
    R"sql(-- name: CountSignerRefusals :many
SELECT op, subject, count(*)::integer AS n
FROM signer_audit
WHERE org_id = $1 AND ts >= $2 AND op LIKE 'Issue%.refused'
GROUP BY op, subject
HAVING count(*) >= 2
ORDER BY op, subject
)sql"};

inline constexpr Exec<InsertBlocklistParams> InsertBlocklist{R"sql(-- name: InsertBlocklist :exec
INSERT INTO blocklist (org_id, fp, reason, cert_not_after)
VALUES ($1, $2, $3, $4)
ON CONFLICT (org_id, fp) DO NOTHING
)sql"};

// Only a 'tags-removed' entry gives way, and only its reason changes: cert_not_after keeps the
// first value. With another stored reason the statement changes nothing and still succeeds.
inline constexpr Exec<InsertBlocklistParams> InsertBlocklistOverTagsRemoved{
    R"sql(-- name: InsertBlocklistOverTagsRemoved :exec
INSERT INTO blocklist (org_id, fp, reason, cert_not_after)
VALUES ($1, $2, $3, $4)
ON CONFLICT (org_id, fp) DO UPDATE SET reason = EXCLUDED.reason
WHERE blocklist.reason = 'tags-removed'
)sql"};

// Expiry is not looked at, so an entry that ListBlocklist has dropped still answers true here.
inline constexpr One<bool, OrgAndFp> IsBlocklisted{R"sql(-- name: IsBlocklisted :one
SELECT EXISTS (SELECT 1 FROM blocklist WHERE org_id = $1 AND fp = $2)
)sql"};

inline constexpr One<std::string, OrgAndFp> BlocklistReason{R"sql(-- name: BlocklistReason :one
SELECT reason
FROM blocklist
WHERE org_id = $1 AND fp = $2
)sql"};

inline constexpr Many<std::string, std::string> ListBlocklist{R"sql(-- name: ListBlocklist :many
SELECT fp
FROM blocklist
WHERE org_id = $1 AND cert_not_after > now()
ORDER BY fp
)sql"};

}  // namespace korvel::store::db::sql
