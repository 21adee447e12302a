// The statement texts of store/db/retire_approval.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/retire_approval.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

inline constexpr ExecRows<OrgAndId> MarkRetireApprovalUsed{
    R"sql(-- name: MarkRetireApprovalUsed :execrows
UPDATE approvals
SET state = 'used', decided_at = COALESCE(decided_at, now())
WHERE org_id = $1 AND id = $2
)sql"};

}  // namespace korvel::store::db::sql
