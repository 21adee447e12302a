// The typed functions of store/db/tech_decisions.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/tech_decisions.h"

#include "store/db/tech_decisions_sql.h"

namespace korvel::store::db {

Result<int64_t> ApproveApprovalAt(const Context& ctx, DBTX& db,
                                  const ApproveApprovalAtParams& args) {
  return Do(ctx, db, sql::ApproveApprovalAt, args);
}

Result<int64_t> DeletePendingTechDevicesOfKid(const Context& ctx, DBTX& db, const OrgKey& args) {
  return Do(ctx, db, sql::DeletePendingTechDevicesOfKid, args);
}

}  // namespace korvel::store::db
