// The typed functions of store/db/retire_approval.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/retire_approval.h"

#include "store/db/retire_approval_sql.h"

namespace korvel::store::db {

Result<int64_t> MarkRetireApprovalUsed(const Context& ctx, DBTX& db, const OrgAndId& args) {
  return Do(ctx, db, sql::MarkRetireApprovalUsed, args);
}

}  // namespace korvel::store::db
