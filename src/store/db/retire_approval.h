// The core's queries over the Owner approval of an org retire step: its
// use, and the signed statements it keeps for a repeat.
// Constant descriptors run with Do() of store/db/statement.h.
#pragma once

#include <boost/describe.hpp>
#include <string>

#include "store/db/params.h"
#include "store/db/statement.h"

namespace korvel::store::db {

// Marks the approval used whatever its state, so it finishes one step once;
// a row never decided gets the database's now as its decision time.
inline constexpr ExecRows<OrgAndId> MarkRetireApprovalUsed{
    R"sql(-- name: MarkRetireApprovalUsed :execrows
UPDATE approvals
SET state = 'used', decided_at = COALESCE(decided_at, now())
WHERE org_id = $1 AND id = $2
)sql"};

}  // namespace korvel::store::db
