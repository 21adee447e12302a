// The statement texts of store/db/superseded_certs.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/statement.h"
#include "store/db/superseded_certs.h"

namespace korvel::store::db::sql {

inline constexpr Many<SupersededCertRow, OrgAndMaybeDevice> ListSupersededCerts{
    R"sql(-- name: ListSupersededCerts :many
SELECT fp, pem
FROM issued_certs
WHERE org_id = $1 AND device_id = $2 AND state = 'superseded'
ORDER BY not_after DESC
)sql"};

}  // namespace korvel::store::db::sql
