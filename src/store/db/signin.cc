// The typed functions of store/db/signin.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/signin.h"

#include "store/db/signin_sql.h"

namespace korvel::store::db {

Result<int64_t> DeleteUserRuleBindings(const Context& ctx, DBTX& db, const OrgAndUser& args) {
  return Do(ctx, db, sql::DeleteUserRuleBindings, args);
}

Result<bool> PendingOwnerBind(const Context& ctx, DBTX& db, const OrgAndUser& args) {
  return Do(ctx, db, sql::PendingOwnerBind, args);
}

}  // namespace korvel::store::db
