// The statement texts of store/db/invites.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/invites.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

inline constexpr One<OwnerDeadlineRow, EmptyIfNone<OrgID>> OwnerDeadline{
    R"sql(-- name: OwnerDeadline :one
SELECT (SELECT count(*) FROM owner_credentials c WHERE c.org_id = o.id) AS owners,
       o.created_at + interval '900 seconds' AS deadline,
       now() AS db_now
FROM orgs o
WHERE o.id = $1
)sql"};

}  // namespace korvel::store::db::sql
