// The statement texts of store/db/admindevice.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/admindevice.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

inline constexpr ExecRows<RevokeKidSessionsParams> RevokeKidSessions{
    R"sql(-- name: RevokeKidSessions :execrows
UPDATE sessions
SET revoked_at = $2
WHERE kid = $1 AND revoked_at IS NULL
)sql"};

}  // namespace korvel::store::db::sql
