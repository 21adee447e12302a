// The statement texts of store/db/owner_approval.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/owner_approval.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

inline constexpr ExecRows<ApproveAnchorUseParams> ApproveAnchorUse{
    R"sql(-- name: ApproveAnchorUse :execrows
UPDATE approvals
SET state = 'approved', decided_by = $3, decision = $4, decided_at = $5
WHERE org_id = $1
  AND id = $2
  AND kind = 'anchor-use'
  AND state = 'pending'
  AND (expires_at IS NULL OR expires_at > $5)
)sql"};

inline constexpr ExecRows<DenyApprovalAtParams> DenyApprovalAt{
    R"sql(-- name: DenyApprovalAt :execrows
UPDATE approvals
SET state = 'denied', decided_by = $3, decided_at = $4
WHERE org_id = $1 AND id = $2 AND state = 'pending'
)sql"};

inline constexpr One<Bytes, OwnerCredentialKeyParams> OwnerCredentialKey{
    R"sql(-- name: OwnerCredentialKey :one
SELECT public_key FROM owner_credentials WHERE org_id = $1 AND credential_id = $2
)sql"};

inline constexpr ExecRows<OrgKidAndUser> DeletePendingTechDevice{
    R"sql(-- name: DeletePendingTechDevice :execrows
DELETE FROM tech_devices WHERE org_id = $1 AND kid = $2 AND user_id = $3 AND status = 'pending'
)sql"};

}  // namespace korvel::store::db::sql
