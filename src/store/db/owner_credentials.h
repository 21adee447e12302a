// The signer's own statements for Owner credentials: the per-org lock that
// serialises binding, removal and rotation, the first-Owner window on the
// database's clock, and the reads and deletes of one person's rows. Each
// statement is one constant descriptor, run with Do() of
// store/db/statement.h; run them inside the org's scope.
#pragma once

#include <boost/describe.hpp>
#include <optional>
#include <string>

#include "base/encoding.h"
#include "store/db/params.h"
#include "store/db/statement.h"

namespace korvel::store::db {

// Seconds from the oldest anchor key row of the org to the database's now();
// NULL when the org has no anchor key row.
inline constexpr One<std::optional<double>, std::string> SignerAnchorAgeSeconds{
    R"sql(-- name: SignerAnchorAgeSeconds :one
SELECT EXTRACT(EPOCH FROM now() - min(created_at))::float8
FROM signer_keys
WHERE org_id = $1 AND class = 'anchor'
)sql"};

// The credential ids of one person's Owner credentials in the org.
inline constexpr Many<Bytes, OrgAndUser> SignerUserOwnerCredentialIDs{
    R"sql(-- name: SignerUserOwnerCredentialIDs :many
SELECT credential_id
FROM owner_credentials
WHERE org_id = $1 AND user_id = $2
ORDER BY credential_id
)sql"};

// Deletes every Owner credential of one person in the org.
inline constexpr ExecRows<OrgAndUser> SignerDeleteUserOwnerCredentials{
    R"sql(-- name: SignerDeleteUserOwnerCredentials :execrows
DELETE FROM owner_credentials
WHERE org_id = $1 AND user_id = $2
)sql"};

struct SignerDeleteOwnerCredentialParams {
  std::string org_id;
  std::string user_id;
  Bytes credential_id;
};
BOOST_DESCRIBE_STRUCT(SignerDeleteOwnerCredentialParams, (), (org_id, user_id, credential_id))

// Deletes one Owner credential of one person in the org.
inline constexpr ExecRows<SignerDeleteOwnerCredentialParams> SignerDeleteOwnerCredential{
    R"sql(-- name: SignerDeleteOwnerCredential :execrows
DELETE FROM owner_credentials
WHERE org_id = $1 AND user_id = $2 AND credential_id = $3
)sql"};

}  // namespace korvel::store::db
