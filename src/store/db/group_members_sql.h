// The statement texts of store/db/group_members.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/group_members.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

inline constexpr Many<std::string, LockDevicesByIDParams> LockDevicesByID{
    R"sql(-- name: LockDevicesByID :many
SELECT id
FROM devices
WHERE org_id = $1 AND id = ANY($2::text[])
ORDER BY id COLLATE "C"
FOR UPDATE
)sql"};

inline constexpr Many<std::string, OrgAndName> LockDevicesCarrying{
    R"sql(-- name: LockDevicesCarrying :many
SELECT id
FROM devices
WHERE org_id = $1 AND $2::text = ANY(groups)
ORDER BY id COLLATE "C"
FOR UPDATE
)sql"};

}  // namespace korvel::store::db::sql
