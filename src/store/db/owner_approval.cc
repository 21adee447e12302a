// The typed functions of store/db/owner_approval.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/owner_approval.h"

#include "store/db/owner_approval_sql.h"

namespace korvel::store::db {

Result<int64_t> ApproveAnchorUse(const Context& ctx, DBTX& db, const ApproveAnchorUseParams& args) {
  return Do(ctx, db, sql::ApproveAnchorUse, args);
}

Result<int64_t> DenyApprovalAt(const Context& ctx, DBTX& db, const DenyApprovalAtParams& args) {
  return Do(ctx, db, sql::DenyApprovalAt, args);
}

Result<Bytes> OwnerCredentialKey(const Context& ctx, DBTX& db,
                                 const OwnerCredentialKeyParams& args) {
  return Do(ctx, db, sql::OwnerCredentialKey, args);
}

Result<int64_t> DeletePendingTechDevice(const Context& ctx, DBTX& db, const OrgKidAndUser& args) {
  return Do(ctx, db, sql::DeletePendingTechDevice, args);
}

}  // namespace korvel::store::db
