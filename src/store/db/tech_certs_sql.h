// The statement texts of store/db/tech_certs.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/statement.h"
#include "store/db/tech_certs.h"

namespace korvel::store::db::sql {

// Pairs the SQL for each signer statement with its parameter and row types; the functions declared
// in tech_certs.h run these constants. Each text filters on or writes org_id. The numbered
// placeholders follow the order in which a parameter struct describes its members, so a reordered
// struct needs a reordered text. For infra, an org may hold several prefixes, and ORDER BY makes
// LIMIT 1 pick the same lowest one on each call.
inline constexpr One<IPPrefix, OrgID> SignerInfraPrefix{
    R"sql(-- name: SignerInfraPrefix :one
SELECT prefix
FROM prefixes
WHERE org_id = $1 AND purpose = 'infra'
ORDER BY prefix
LIMIT 1
)sql"};

inline constexpr One<bool, OrgAndAddr> SignerAddrLeased{
    R"sql(-- name: SignerAddrLeased :one
SELECT EXISTS (SELECT 1 FROM addr_leases WHERE org_id = $1 AND addr = $2)
)sql"};

inline constexpr One<bool, OrgID> SignerHasPlacedEdge{
    R"sql(-- name: SignerHasPlacedEdge :one
SELECT EXISTS (SELECT 1 FROM edge_placements WHERE org_id = $1 AND device_id IS NOT NULL)
)sql"};

// Strict bound: a certificate whose not_before equals $2 is left out. Rows count whatever their
// state.
inline constexpr One<int64_t, SignerProbeCountParams> SignerProbeCertsSince{
    R"sql(-- name: SignerProbeCertsSince :one
SELECT count(*)
FROM issued_certs
WHERE org_id = $1 AND issuance_path = 'probe' AND not_before > $2
)sql"};

inline constexpr Exec<SignerInsertCertParams> SignerInsertProbeCert{
    R"sql(-- name: SignerInsertProbeCert :exec
INSERT INTO issued_certs
  (fp, org_id, ca_id, device_id, subject_kind, host_pub, networks, groups, not_before, not_after,
   issuance_path, state, pem)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13)
)sql"};

inline constexpr One<SignerV0OrgRow, OrgID> SignerV0Org{R"sql(-- name: SignerV0Org :one
SELECT slug, state, bridge_tech_issuer
FROM v0_orgs
WHERE org_id = $1
)sql"};

// In PostgreSQL now() is the transaction's start, so the window does not move between statements
// of one transaction.
inline constexpr One<int64_t, SignerBridgeMintCountParams> SignerBridgeMintsLast24h{
    R"sql(-- name: SignerBridgeMintsLast24h :one
SELECT count(*)
FROM bridge_tech_mints
WHERE org_id = $1 AND issuer = $2 AND subject = $3 AND created_at > now() - interval '24 hours'
)sql"};

// created_at is not listed, so the database must fill it for the 24-hour count above.
inline constexpr Exec<SignerInsertBridgeMintParams> SignerInsertBridgeMint{
    R"sql(-- name: SignerInsertBridgeMint :exec
INSERT INTO bridge_tech_mints (org_id, issuer, subject, upn, cert_fp, host_pub, not_after, request_id)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8)
)sql"};

}  // namespace korvel::store::db::sql
