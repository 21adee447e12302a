// The pki query file: the control side's reads and moves of an org's overlay
// CAs, the certificates the signer issued (control changes only their state)
// and the certificate blocklist, plus one count over the signer's audit. Each
// statement is one constant descriptor, run with Do() of store/db/statement.h;
// nothing else is kept, so thread-safety is the executor's.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ip.h"
#include "base/timefmt.h"
#include "store/db/models_pki.h"
#include "store/db/params.h"
#include "store/db/statement.h"

namespace korvel::store::db {

// --- CAs ----------------------------------------------------------------------

struct InsertCAParams {
  std::string id;
  std::string org_id;
  std::string ca_sha;
  std::vector<IPPrefix> networks;
  std::vector<IPPrefix> unsafe_networks;
  Time not_before{};
  Time not_after{};
  std::string pem;
  std::string state;
  std::string signer_key_ref;
};
BOOST_DESCRIBE_STRUCT(InsertCAParams, (),
                      (id, org_id, ca_sha, networks, unsafe_networks, not_before, not_after, pem,
                       state, signer_key_ref))

struct SetCAStateParams {
  std::string org_id;
  std::string id;
  std::string state;
};
BOOST_DESCRIBE_STRUCT(SetCAStateParams, (), (org_id, id, state))

struct CountLiveCertsByCAParams {
  std::string org_id;
  std::string ca_id;
};
BOOST_DESCRIBE_STRUCT(CountLiveCertsByCAParams, (), (org_id, ca_id))

// --- certificates -------------------------------------------------------------

struct SetCertStateParams {
  std::string org_id;
  std::string fp;
  std::string state;
};
BOOST_DESCRIBE_STRUCT(SetCertStateParams, (), (org_id, fp, state))

// fp: the certificate to keep.
struct SupersedeOtherCertsParams {
  std::string org_id;
  std::optional<std::string> device_id;
  std::string fp;
};
BOOST_DESCRIBE_STRUCT(SupersedeOtherCertsParams, (), (org_id, device_id, fp))

// not_before/not_after: the Unix epoch when has_cert is false.
struct CertWatchRowsRow {
  std::string id;
  std::string kind;
  std::optional<Time> last_seen;
  bool has_cert = false;
  Time not_before{};
  Time not_after{};
  bool operator==(const CertWatchRowsRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(CertWatchRowsRow, (), (id, kind, last_seen, has_cert, not_before, not_after))

struct CountSignerRefusalsParams {
  std::optional<std::string> org_id;
  Time ts{};
};
BOOST_DESCRIBE_STRUCT(CountSignerRefusalsParams, (), (org_id, ts))

struct CountSignerRefusalsRow {
  std::string op;
  std::string subject;
  int32_t n = 0;
  bool operator==(const CountSignerRefusalsRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(CountSignerRefusalsRow, (), (op, subject, n))

// --- blocklist ----------------------------------------------------------------

struct InsertBlocklistParams {
  std::string org_id;
  std::string fp;
  std::string reason;
  Time cert_not_after{};
};
BOOST_DESCRIBE_STRUCT(InsertBlocklistParams, (), (org_id, fp, reason, cert_not_after))

struct InsertBlocklistOverTagsRemovedParams {
  std::string org_id;
  std::string fp;
  std::string reason;
  Time cert_not_after{};
};
BOOST_DESCRIBE_STRUCT(InsertBlocklistOverTagsRemovedParams, (),
                      (org_id, fp, reason, cert_not_after))

// CAs.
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

inline constexpr One<Ca, std::string> GetActiveCA{R"sql(-- name: GetActiveCA :one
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

inline constexpr Exec<SetCAStateParams> SetCAState{R"sql(-- name: SetCAState :exec
UPDATE cas SET state = $3
WHERE org_id = $1 AND id = $2
)sql"};

inline constexpr One<int64_t, CountLiveCertsByCAParams> CountLiveCertsByCA{
    R"sql(-- name: CountLiveCertsByCA :one
SELECT count(*)
FROM issued_certs
WHERE org_id = $1 AND ca_id = $2 AND state IN ('staged', 'live') AND not_after > now()
)sql"};

// Certificates.
inline constexpr One<IssuedCert, OrgAndFp> GetCertByFP{R"sql(-- name: GetCertByFP :one
SELECT fp, org_id, ca_id, device_id, subject_kind, host_pub, networks, groups, not_before,
       not_after, issuance_path, state, pem, created_at, updated_at, tech_user, tech_kid
FROM issued_certs
WHERE org_id = $1 AND fp = $2
)sql"};

inline constexpr One<IssuedCert, OrgAndMaybeDevice> GetLatestCertForDevice{
    R"sql(-- name: GetLatestCertForDevice :one
SELECT fp, org_id, ca_id, device_id, subject_kind, host_pub, networks, groups, not_before,
       not_after, issuance_path, state, pem, created_at, updated_at, tech_user, tech_kid
FROM issued_certs
WHERE org_id = $1 AND device_id = $2 AND state IN ('staged', 'live')
ORDER BY not_after DESC, created_at DESC
LIMIT 1
)sql"};

inline constexpr Many<IssuedCert, OrgAndMaybeDevice> ListDeviceCerts{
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

inline constexpr Exec<SupersedeOtherCertsParams> SupersedeOtherCerts{
    R"sql(-- name: SupersedeOtherCerts :exec
UPDATE issued_certs SET state = 'superseded'
WHERE org_id = $1 AND device_id = $2 AND state IN ('staged', 'live') AND fp <> $3
)sql"};

// An edge host holds no overlay certificate and is left out; a device
// without a staged or live certificate reads the epoch for both times.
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

inline constexpr Many<CountSignerRefusalsRow, CountSignerRefusalsParams> CountSignerRefusals{
    R"sql(-- name: CountSignerRefusals :many
SELECT op, subject, count(*)::integer AS n
FROM signer_audit
WHERE org_id = $1 AND ts >= $2 AND op LIKE 'Issue%.refused'
GROUP BY op, subject
HAVING count(*) >= 2
ORDER BY op, subject
)sql"};

// Blocklist.
// The first reason and expiry stay.
inline constexpr Exec<InsertBlocklistParams> InsertBlocklist{R"sql(-- name: InsertBlocklist :exec
INSERT INTO blocklist (org_id, fp, reason, cert_not_after)
VALUES ($1, $2, $3, $4)
ON CONFLICT (org_id, fp) DO NOTHING
)sql"};

// Only "tags-removed" gives way to a later reason; the expiry never changes.
inline constexpr Exec<InsertBlocklistOverTagsRemovedParams> InsertBlocklistOverTagsRemoved{
    R"sql(-- name: InsertBlocklistOverTagsRemoved :exec
INSERT INTO blocklist (org_id, fp, reason, cert_not_after)
VALUES ($1, $2, $3, $4)
ON CONFLICT (org_id, fp) DO UPDATE SET reason = EXCLUDED.reason
WHERE blocklist.reason = 'tags-removed'
)sql"};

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

}  // namespace korvel::store::db
