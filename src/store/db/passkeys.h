// A person's passkeys managed by someone: the locked read that serialises
// two removals, the one-row delete, ending the other sessions, and the
// owner rotations in flight. Constant descriptors run with Do() of
// store/db/statement.h.
#pragma once

#include <boost/describe.hpp>
#include <string>

#include "base/encoding.h"
#include "base/json.h"
#include "store/db/params.h"
#include "store/db/statement.h"

namespace korvel::store::db {

struct DeleteUserPasskeyParams {
  Bytes credential_id;
  std::string user_id;
};
BOOST_DESCRIBE_STRUCT(DeleteUserPasskeyParams, (), (credential_id, user_id))

struct RevokeOtherSessionsParams {
  std::string user_id;
  std::string keep;  // the session id left live; "" keeps none
};
BOOST_DESCRIBE_STRUCT(RevokeOtherSessionsParams, (), (user_id, keep))

// Holds every passkey row of the person until the transaction ends.
inline constexpr Many<Bytes, std::string> LockUserPasskeys{R"sql(-- name: LockUserPasskeys :many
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

// The subjects of the org's live owner rotations about the person.
inline constexpr Many<json::RawJson, OrgAndUser> OwnerRotateSubjects{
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

}  // namespace korvel::store::db
