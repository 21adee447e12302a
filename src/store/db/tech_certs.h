// The signer's own statements for probe and bridge tech certificates: the
// org's infrastructure prefix, its probe address lease and placed edge
// instances, the hourly probe count and the probe certificate row, and the
// predecessor record and per-technician mint rows of a
// bridged org. Run under the signer role in the org's scope. Each statement
// is one constant descriptor, run with Do() of store/db/statement.h.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "base/encoding.h"
#include "base/ip.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "store/db/signer.h"
#include "store/db/statement.h"
#include "store/db/v0_state_codec.h"

namespace korvel::store::db {

struct SignerProbeLeasedParams {
  std::string org_id;
  IPAddr addr;
};
BOOST_DESCRIBE_STRUCT(SignerProbeLeasedParams, (), (org_id, addr))

struct SignerProbeCountParams {
  std::string org_id;
  Time since{};
};
BOOST_DESCRIBE_STRUCT(SignerProbeCountParams, (), (org_id, since))

// bridge_tech_issuer: the org's bridge-tech rule as JSON, or none.
struct SignerV0OrgRow {
  std::string slug;
  V0State state{};
  std::optional<json::RawJson> bridge_tech_issuer;
  bool operator==(const SignerV0OrgRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(SignerV0OrgRow, (), (slug, state, bridge_tech_issuer))

struct SignerBridgeMintCountParams {
  std::string org_id;
  std::string issuer;
  std::string subject;
};
BOOST_DESCRIBE_STRUCT(SignerBridgeMintCountParams, (), (org_id, issuer, subject))

struct SignerInsertBridgeMintParams {
  std::string org_id;
  std::string issuer;
  std::string subject;
  std::string upn;
  std::string cert_fp;
  Bytes host_pub;
  Time not_after{};
  std::string request_id;
};
BOOST_DESCRIBE_STRUCT(SignerInsertBridgeMintParams, (),
                      (org_id, issuer, subject, upn, cert_fp, host_pub, not_after, request_id))

// Probe certificates.
inline constexpr One<IPPrefix, std::string> SignerInfraPrefix{
    R"sql(-- name: SignerInfraPrefix :one
SELECT prefix
FROM prefixes
WHERE org_id = $1 AND purpose = 'infra'
ORDER BY prefix
LIMIT 1
)sql"};

inline constexpr One<bool, SignerProbeLeasedParams> SignerAddrLeased{
    R"sql(-- name: SignerAddrLeased :one
SELECT EXISTS (SELECT 1 FROM addr_leases WHERE org_id = $1 AND addr = $2)
)sql"};

inline constexpr One<bool, std::string> SignerHasPlacedEdge{
    R"sql(-- name: SignerHasPlacedEdge :one
SELECT EXISTS (SELECT 1 FROM edge_placements WHERE org_id = $1 AND device_id IS NOT NULL)
)sql"};

inline constexpr One<int64_t, SignerProbeCountParams> SignerProbeCertsSince{
    R"sql(-- name: SignerProbeCertsSince :one
SELECT count(*)
FROM issued_certs
WHERE org_id = $1 AND issuance_path = 'probe' AND not_before > $2
)sql"};

// Unlike SignerInsertCert, a row with the same fingerprint fails the insert.
inline constexpr Exec<SignerInsertCertParams> SignerInsertProbeCert{
    R"sql(-- name: SignerInsertProbeCert :exec
INSERT INTO issued_certs
  (fp, org_id, ca_id, device_id, subject_kind, host_pub, networks, groups, not_before, not_after,
   issuance_path, state, pem)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13)
)sql"};

// Bridge tech certificates.
inline constexpr One<SignerV0OrgRow, std::string> SignerV0Org{R"sql(-- name: SignerV0Org :one
SELECT slug, state, bridge_tech_issuer
FROM v0_orgs
WHERE org_id = $1
)sql"};

// Counted by the database clock.
inline constexpr One<int64_t, SignerBridgeMintCountParams> SignerBridgeMintsLast24h{
    R"sql(-- name: SignerBridgeMintsLast24h :one
SELECT count(*)
FROM bridge_tech_mints
WHERE org_id = $1 AND issuer = $2 AND subject = $3 AND created_at > now() - interval '24 hours'
)sql"};

inline constexpr Exec<SignerInsertBridgeMintParams> SignerInsertBridgeMint{
    R"sql(-- name: SignerInsertBridgeMint :exec
INSERT INTO bridge_tech_mints (org_id, issuer, subject, upn, cert_fp, host_pub, not_after, request_id)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8)
)sql"};

}  // namespace korvel::store::db
