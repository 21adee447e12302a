// The statement texts of store/db/session_add.h, each run by its typed function
// in session_add.cc; included only there and by the list of every statement
// (statements.h), so that callers compile no statement template.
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
