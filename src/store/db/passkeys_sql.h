// The statement texts of store/db/passkeys.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/passkeys.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

inline constexpr Many<Bytes, PersonID> LockUserPasskeys{R"sql(-- name: LockUserPasskeys :many
SELECT credential_id
FROM passkeys
WHERE user_id = $1
ORDER BY credential_id
FOR UPDATE
)sql"};

inline constexpr ExecRows<DeleteUserPasskeyParams> DeleteUserPasskey{
    R"sql(-- name: DeleteUserPasskey :execrows
DELETE FROM passkeys
WHERE credential_id = $1 AND user_id = $2
)sql"};

inline constexpr ExecRows<RevokeOtherSessionsParams> RevokeOtherSessions{
    R"sql(-- name: RevokeOtherSessions :execrows
UPDATE sessions
SET revoked_at = now()
WHERE user_id = $1 AND revoked_at IS NULL AND id <> $2
)sql"};

inline constexpr Many<json::RawJson, OrgAndPerson> OwnerRotateSubjects{
    R"sql(-- name: OwnerRotateSubjects :many
SELECT subject
FROM approvals
WHERE org_id = $1
  AND kind = 'anchor-use'
  AND state IN ('pending', 'approved')
  AND subject->>'purpose' = 'owner-rotate'
  AND subject->>'user' = $2::text
ORDER BY created_at
)sql"};

}  // namespace korvel::store::db::sql
