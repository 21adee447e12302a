// The statement texts of store/db/tech_decisions.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/statement.h"
#include "store/db/tech_decisions.h"

namespace korvel::store::db::sql {

inline constexpr ExecRows<ApproveApprovalAtParams> ApproveApprovalAt{
    R"sql(-- name: ApproveApprovalAt :execrows
UPDATE approvals
SET state = 'approved', decided_by = $3, decision = $4, decided_at = $5
WHERE org_id = $1
  AND id = $2
  AND state = 'pending'
  AND (expires_at IS NULL OR expires_at > $5)
)sql"};

inline constexpr ExecRows<OrgKey> DeletePendingTechDevicesOfKid{
    R"sql(-- name: DeletePendingTechDevicesOfKid :execrows
DELETE FROM tech_devices WHERE org_id = $1 AND kid = $2 AND status = 'pending'
)sql"};

}  // namespace korvel::store::db::sql
