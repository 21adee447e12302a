// The tag membership verbs' own statements: the device rows a change of a
// tag's members or a tag's deletion locks before the tag's row. Both lock in
// byte order of the id, the order every device write of the org uses, so two
// such calls over overlapping devices queue instead of deadlocking.
// Constant descriptors run with Do() of store/db/statement.h.
#pragma once

#include <boost/describe.hpp>
#include <string>
#include <vector>

#include "store/db/params.h"
#include "store/db/statement.h"

namespace korvel::store::db {

struct LockDevicesByIDParams {
  std::string org_id;
  std::vector<std::string> ids;
};
BOOST_DESCRIBE_STRUCT(LockDevicesByIDParams, (), (org_id, ids))

// The org's devices of these ids, locked for update; the ids found.
inline constexpr Many<std::string, LockDevicesByIDParams> LockDevicesByID{
    R"sql(-- name: LockDevicesByID :many
SELECT id
FROM devices
WHERE org_id = $1 AND id = ANY($2::text[])
ORDER BY id COLLATE "C"
FOR UPDATE
)sql"};

// Every device of the org whose tags hold the name, locked for update; their
// ids.
inline constexpr Many<std::string, OrgAndName> LockDevicesCarrying{
    R"sql(-- name: LockDevicesCarrying :many
SELECT id
FROM devices
WHERE org_id = $1 AND $2::text = ANY(groups)
ORDER BY id COLLATE "C"
FOR UPDATE
)sql"};

}  // namespace korvel::store::db
