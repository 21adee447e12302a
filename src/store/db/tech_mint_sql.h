// The statement texts of store/db/tech_mint.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/statement.h"
#include "store/db/tech_mint.h"

namespace korvel::store::db::sql {

inline constexpr One<bool, AuditLineSeenParams> AuditLineSeen{R"sql(-- name: AuditLineSeen :one
SELECT EXISTS (
  SELECT 1 FROM audit
  WHERE org_id = $1 AND verb = $2 AND subject = $3 AND actor = $4
)
)sql"};

}  // namespace korvel::store::db::sql
