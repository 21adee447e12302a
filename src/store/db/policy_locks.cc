// The typed functions of store/db/policy_locks.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/policy_locks.h"

#include "store/db/policy_locks_sql.h"

namespace korvel::store::db {

Result<bool> PolicyXactLock(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::PolicyXactLock, args);
}

}  // namespace korvel::store::db
