// The statement texts of store/db/owner_credentials.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/owner_credentials.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

inline constexpr One<std::optional<double>, OrgID> SignerAnchorAgeSeconds{
    R"sql(-- name: SignerAnchorAgeSeconds :one
SELECT EXTRACT(EPOCH FROM now() - min(created_at))::float8
FROM signer_keys
WHERE org_id = $1 AND class = 'anchor'
)sql"};

inline constexpr Many<Bytes, OrgAndUser> SignerUserOwnerCredentialIDs{
    R"sql(-- name: SignerUserOwnerCredentialIDs :many
SELECT credential_id
FROM owner_credentials
WHERE org_id = $1 AND user_id = $2
ORDER BY credential_id
)sql"};

inline constexpr ExecRows<OrgAndUser> SignerDeleteUserOwnerCredentials{
    R"sql(-- name: SignerDeleteUserOwnerCredentials :execrows
DELETE FROM owner_credentials
WHERE org_id = $1 AND user_id = $2
)sql"};

inline constexpr ExecRows<SignerDeleteOwnerCredentialParams> SignerDeleteOwnerCredential{
    R"sql(-- name: SignerDeleteOwnerCredential :execrows
DELETE FROM owner_credentials
WHERE org_id = $1 AND user_id = $2 AND credential_id = $3
)sql"};

}  // namespace korvel::store::db::sql
