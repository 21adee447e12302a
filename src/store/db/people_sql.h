// The statement texts of store/db/people.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/people.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

inline constexpr One<int64_t, OrgAndUser> CountLiveUserAdminDevices{
    R"sql(-- name: CountLiveUserAdminDevices :one
SELECT count(*)
FROM admin_devices
WHERE org_id = $1 AND user_id = $2 AND status <> 'revoked'
)sql"};

inline constexpr One<int64_t, PersonID> CountUnrevokedUserSessions{
    R"sql(-- name: CountUnrevokedUserSessions :one
SELECT count(*)
FROM sessions
WHERE user_id = $1 AND revoked_at IS NULL
)sql"};

inline constexpr ExecRows<DeleteHomeIssuerLinksParams> DeleteHomeIssuerLinks{
    R"sql(-- name: DeleteHomeIssuerLinks :execrows
DELETE FROM user_identities i
USING users u
WHERE i.user_id = u.id AND i.issuer = $1 AND u.home_org = $2
)sql"};

}  // namespace korvel::store::db::sql
