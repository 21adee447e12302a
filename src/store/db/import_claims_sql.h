// The statement texts of store/db/import_claims.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/import_claims.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

// Moves rows of signer_import_keys from 'open' to 'used' or 'superseded', and reads and records
// which org holds a CA key. Superseding touches the open keys of one handle only, so a used key
// keeps its state and org. It belongs before the insert of a new key for that handle, since a new
// key that starts open would be superseded too.
inline constexpr Exec<std::string> SignerSupersedeImportKeys{
    R"sql(-- name: SignerSupersedeImportKeys :exec
UPDATE signer_import_keys SET state = 'superseded'
WHERE handle = $1 AND state = 'open'
)sql"};

inline constexpr One<Time, SignerInsertImportKeyParams> SignerInsertImportKey{
    R"sql(-- name: SignerInsertImportKey :one
INSERT INTO signer_import_keys (ref, handle, public, sealed)
VALUES ($1, $2, $3, $4)
RETURNING created_at
)sql"};

// FOR UPDATE holds the row until the transaction ends, so a second caller waits here and then sees
// the state the first one left.
inline constexpr One<SignerImportKey, std::string> SignerLockImportKey{
    R"sql(-- name: SignerLockImportKey :one
SELECT ref, handle, public, sealed, state, used_org, expires_at, created_at, updated_at
FROM signer_import_keys
WHERE ref = $1
FOR UPDATE
)sql"};

// Sets the state whatever it was, so it rests on the caller having locked the row and checked it
// first.
inline constexpr Exec<SignerUseImportKeyParams> SignerUseImportKey{
    R"sql(-- name: SignerUseImportKey :exec
UPDATE signer_import_keys SET state = 'used', used_org = $2
WHERE ref = $1
)sql"};

// Testing state in the WHERE lets only one of two racing calls change the row; the other counts 0.
inline constexpr ExecRows<SignerUseOpenImportKeyParams> SignerUseOpenImportKey{
    R"sql(-- name: SignerUseOpenImportKey :execrows
UPDATE signer_import_keys SET state = 'used', used_org = $3
WHERE ref = $1 AND handle = $2 AND state = 'open'
)sql"};

inline constexpr One<std::string, Bytes> SignerCAClaimOrg{R"sql(-- name: SignerCAClaimOrg :one
SELECT org_id FROM signer_ca_claims WHERE public = $1
)sql"};

inline constexpr Exec<SignerInsertCAClaimParams> SignerInsertCAClaim{
    R"sql(-- name: SignerInsertCAClaim :exec
INSERT INTO signer_ca_claims (public, org_id) VALUES ($1, $2)
)sql"};

inline constexpr One<int64_t, std::string> SignerCountCertsByFp{
    R"sql(-- name: SignerCountCertsByFp :one
SELECT count(*) FROM issued_certs WHERE fp = $1
)sql"};

}  // namespace korvel::store::db::sql
