// The typed functions of store/db/group_members.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/group_members.h"

#include "store/db/group_members_sql.h"

namespace korvel::store::db {

Result<std::vector<std::string>> LockDevicesByID(const Context& ctx, DBTX& db,
                                                 const LockDevicesByIDParams& args) {
  return Do(ctx, db, sql::LockDevicesByID, args);
}

Result<std::vector<std::string>> LockDevicesCarrying(const Context& ctx, DBTX& db,
                                                     const OrgAndName& args) {
  return Do(ctx, db, sql::LockDevicesCarrying, args);
}

}  // namespace korvel::store::db
