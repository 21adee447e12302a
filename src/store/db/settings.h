// The core's settings write path: the org row lock that serialises one
// org's settings changes and the removal of one stored setting. Constant
// descriptors run with Do() of store/db/statement.h.
#pragma once

#include <boost/describe.hpp>
#include <string>

#include "store/db/statement.h"

namespace korvel::store::db {

struct DeleteOrgSettingParams {
  std::string org_id;
  std::string key;
};
BOOST_DESCRIBE_STRUCT(DeleteOrgSettingParams, (), (org_id, key))

// Holds the org's row until the transaction ends; no row: the no-rows error.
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

}  // namespace korvel::store::db
