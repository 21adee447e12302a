// The statement texts of store/db/bundle.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/bundle.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

inline constexpr Exec<SetImportedDeviceParams> SetImportedDevice{
    R"sql(-- name: SetImportedDevice :exec
UPDATE devices SET last_seen = $3, site_id = $4, tls_serving = $5, ring = $6
WHERE org_id = $1 AND id = $2
)sql"};

}  // namespace korvel::store::db::sql
