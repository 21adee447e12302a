// The statement texts of store/db/joins.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/joins.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

inline constexpr One<std::string, DeniedTechApprovalParams> DeniedTechApprovalName{
    R"sql(-- name: DeniedTechApprovalName :one
SELECT coalesce(subject->>'name', '')::text
FROM approvals
WHERE org_id = $1
  AND kind = 'tech-device'
  AND state = 'denied'
  AND subject->>'kid' = $2::text
  AND subject->>'user' = $3::text
  AND coalesce(subject->>'join', '') = $4::text
ORDER BY decided_at DESC NULLS LAST, created_at DESC
LIMIT 1
)sql"};

inline constexpr One<Approval, OrgAndId> GetApprovalForUpdate{
    R"sql(-- name: GetApprovalForUpdate :one
SELECT id, org_id, kind, subject, requested_by, state, decided_by, decided_at, created_at,
       updated_at, decision, expires_at
FROM approvals
WHERE org_id = $1 AND id = $2
FOR UPDATE
)sql"};

inline constexpr ExecRows<OrgKidAndUser> DeletePendingAdminDevice{
    R"sql(-- name: DeletePendingAdminDevice :execrows
DELETE FROM admin_devices
WHERE org_id = $1 AND kid = $2 AND user_id = $3 AND status = 'pending'
)sql"};

}  // namespace korvel::store::db::sql
