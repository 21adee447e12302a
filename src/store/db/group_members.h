// The tag membership verbs' own statements: the device rows a change of a tag's
// members or a tag's deletion locks before the tag's row. Both lock in byte
// order of the id, the order every device write of the org uses, so two such
// calls over overlapping devices queue instead of deadlocking. Each statement
// is one typed function, written at build time from its text in
// group_members_sql.h.
#pragma once

#include <boost/describe.hpp>
#include <string>
#include <vector>

#include "store/conn.h"
#include "store/db/id_codec.h"
#include "store/db/params.h"

namespace korvel::store::db {

struct LockDevicesByIDParams {
  EmptyIfNone<OrgID> org_id;
  std::vector<std::string> ids;
};
BOOST_DESCRIBE_STRUCT(LockDevicesByIDParams, (), (org_id, ids))

// The org's devices of these ids, locked for update; the ids found.
Result<std::vector<std::string>> LockDevicesByID(const Context& ctx, DBTX& db,
                                                 const LockDevicesByIDParams& args);

// Every device of the org whose tags hold the name, locked for update; their
// ids.
Result<std::vector<std::string>> LockDevicesCarrying(const Context& ctx, DBTX& db,
                                                     const OrgAndName& args);

}  // namespace korvel::store::db
