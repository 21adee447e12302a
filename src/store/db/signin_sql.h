// The statement texts of store/db/signin.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/signin.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

inline constexpr ExecRows<OrgAndUser> DeleteUserRuleBindings{
    R"sql(-- name: DeleteUserRuleBindings :execrows
DELETE FROM role_bindings
WHERE org_id = $1 AND user_id = $2 AND source LIKE 'oidc-rule:%'
)sql"};

inline constexpr One<bool, OrgAndPerson> PendingOwnerBind{R"sql(-- name: PendingOwnerBind :one
SELECT EXISTS (
  SELECT 1 FROM approvals
  WHERE org_id = $1 AND state = 'pending'
    AND subject->>'purpose' = 'owner-bind' AND subject->>'user' = $2
)
)sql"};

}  // namespace korvel::store::db::sql
