// The statement texts of store/db/owner.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/owner.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

// Bindings are counted for the person but people for the rest: with two owner bindings of their
// own, and two other Owners of whom one is bound twice, the row reads mine 2, others 2. Without a
// GROUP BY there is a row even for an org with no Owner, reading 0 and 0.
inline constexpr One<OwnerRoleCountRow, OrgAndPerson> OwnerRoleCount{
    R"sql(-- name: OwnerRoleCount :one
SELECT count(*) FILTER (WHERE user_id = $2) AS mine,
       count(DISTINCT user_id) FILTER (WHERE user_id <> $2) AS others
FROM role_bindings
WHERE org_id = $1 AND role = 'owner'
)sql"};

// decode() raises an error on text that isn't hex, so one malformed id fails the whole statement
// and deletes nothing.
inline constexpr ExecRows<DeletePasskeysAmongParams> DeletePasskeysAmong{
    R"sql(-- name: DeletePasskeysAmong :execrows
DELETE FROM passkeys
WHERE user_id = $1
  AND credential_id = ANY(ARRAY(SELECT decode(x, 'hex') FROM unnest($2::text[]) AS x))
)sql"};

// The columns hold prefixed names: for user_id p1 a row matches if requested_by is 'user:p1' or
// decided_by is 'owner:p1'. WHERE sees decided_by as it was before SET overwrites it. A denied row
// leaves the state list, so a repeat keeps its first decided_at.
inline constexpr ExecRows<DenyOwnerApprovalsParams> DenyOwnerApprovals{
    R"sql(-- name: DenyOwnerApprovals :execrows
UPDATE approvals
SET state = 'denied', decided_by = $4, decided_at = now()
WHERE org_id = $1
  AND kind = 'anchor-use'
  AND state IN ('pending', 'approved')
  AND id <> $3
  AND (requested_by = 'user:' || $2::text OR decided_by = 'owner:' || $2::text)
)sql"};

inline constexpr ExecRows<OrgAndId> MarkApprovalUsed{R"sql(-- name: MarkApprovalUsed :execrows
UPDATE approvals
SET state = 'used', decided_at = coalesce(decided_at, now())
WHERE org_id = $1 AND id = $2
)sql"};

inline constexpr ExecRows<std::string> DeleteIdentityLinks{
    R"sql(-- name: DeleteIdentityLinks :execrows
DELETE FROM user_identities
WHERE user_id = $1
)sql"};

inline constexpr ExecRows<RevokeOtherAdminDevicesParams> RevokeOtherAdminDevices{
    R"sql(-- name: RevokeOtherAdminDevices :execrows
UPDATE admin_devices
SET status = 'revoked'
WHERE org_id = $1 AND user_id = $2 AND kid <> $3 AND status <> 'revoked'
)sql"};

// The share lock lets other FOR SHARE readers through but makes an UPDATE, a DELETE or the FOR
// UPDATE of LockUserPasskeys wait.
inline constexpr One<SharePasskeyRow, Bytes> SharePasskey{R"sql(-- name: SharePasskey :one
SELECT user_id, public_key
FROM passkeys
WHERE credential_id = $1
FOR SHARE
)sql"};

inline constexpr One<bool, PasskeyHeldParams> PasskeyHeld{R"sql(-- name: PasskeyHeld :one
SELECT EXISTS (SELECT 1 FROM passkeys WHERE credential_id = $1 AND user_id = $2)
)sql"};

}  // namespace korvel::store::db::sql
