// The typed functions of store/db/joins.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/joins.h"

#include "store/db/joins_sql.h"

namespace korvel::store::db {

Result<std::string> DeniedTechApprovalName(const Context& ctx, DBTX& db,
                                           const DeniedTechApprovalParams& args) {
  return Do(ctx, db, sql::DeniedTechApprovalName, args);
}

Result<Approval> GetApprovalForUpdate(const Context& ctx, DBTX& db, const OrgAndId& args) {
  return Do(ctx, db, sql::GetApprovalForUpdate, args);
}

Result<int64_t> DeletePendingAdminDevice(const Context& ctx, DBTX& db, const OrgKidAndUser& args) {
  return Do(ctx, db, sql::DeletePendingAdminDevice, args);
}

}  // namespace korvel::store::db
