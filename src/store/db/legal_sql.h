// The statement texts of store/db/legal.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/legal.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

inline constexpr ExecRows<InsertAcceptanceParams> InsertAcceptance{
    R"sql(-- name: InsertAcceptance :execrows
INSERT INTO acceptances (org_id, device_id, kid, doc, version, sha256, accepted_at, method)
VALUES ($1, $2, $3, $4, $5, $6, $7, 'app-clickwrap')
ON CONFLICT (org_id, kid, doc, version, sha256) DO NOTHING
)sql"};

inline constexpr Exec<InsertSignupAcceptanceParams> InsertSignupAcceptance{
    R"sql(-- name: InsertSignupAcceptance :exec
INSERT INTO acceptances (org_id, person_id, kid, doc, version, sha256, accepted_at, method)
VALUES ($1, $2, $3, $4, $5, $6, $7, 'signup')
)sql"};

inline constexpr Many<Acceptance, ListAcceptancesParams> ListAcceptances{
    R"sql(-- name: ListAcceptances :many
SELECT id, org_id, device_id, kid, doc, version, sha256, accepted_at, received_at, method,
       person_id
FROM acceptances
WHERE org_id = $1
  AND id > $2
  AND ($4::text = '' OR device_id = $4::text)
ORDER BY id
LIMIT $3
)sql"};

}  // namespace korvel::store::db::sql
