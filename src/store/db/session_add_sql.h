// The statement texts of store/db/session_add.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/session_add.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

inline constexpr ExecRows<AppendSessionOrgParams> AppendSessionOrg{
    R"sql(-- name: AppendSessionOrg :execrows
UPDATE sessions
SET org_ids = array_append(org_ids, $2::text)
WHERE id = $1 AND revoked_at IS NULL AND NOT ($2::text = ANY(org_ids))
)sql"};

}  // namespace korvel::store::db::sql
