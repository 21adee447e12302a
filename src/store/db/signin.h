// Sign-in: the re-sync of a person's SSO-rule roles in one org and the
// pending Owner bind that keeps a person off SSO. Constant descriptors run
// with Do() of store/db/statement.h.
#pragma once

#include "store/db/params.h"
#include "store/db/statement.h"

namespace korvel::store::db {

// Every binding of the person in the org that an SSO trust rule granted.
inline constexpr ExecRows<OrgAndUser> DeleteUserRuleBindings{
    R"sql(-- name: DeleteUserRuleBindings :execrows
DELETE FROM role_bindings
WHERE org_id = $1 AND user_id = $2 AND source LIKE 'oidc-rule:%'
)sql"};

// Whether the org waits on an Owner's approval to bind this person as Owner.
inline constexpr One<bool, OrgAndUser> PendingOwnerBind{R"sql(-- name: PendingOwnerBind :one
SELECT EXISTS (
  SELECT 1 FROM approvals
  WHERE org_id = $1 AND state = 'pending'
    AND subject->>'purpose' = 'owner-bind' AND subject->>'user' = $2
)
)sql"};

}  // namespace korvel::store::db
