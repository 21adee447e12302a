// The statement texts of store/db/settings.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/settings.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

inline constexpr One<std::string, std::string> LockOrgSettings{
    R"sql(-- name: LockOrgSettings :one
SELECT id
FROM orgs
WHERE id = $1
FOR UPDATE
)sql"};

inline constexpr ExecRows<DeleteOrgSettingParams> DeleteOrgSetting{
    R"sql(-- name: DeleteOrgSetting :execrows
DELETE FROM org_settings
WHERE org_id = $1 AND key = $2
)sql"};

}  // namespace korvel::store::db::sql
