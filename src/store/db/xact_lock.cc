// The typed functions of store/db/xact_lock.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/xact_lock.h"

#include "store/db/xact_lock_sql.h"

namespace korvel::store::db {

Result<bool> XactLock(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::XactLock, args);
}

Result<bool> XactLockExtended(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::XactLockExtended, args);
}

}  // namespace korvel::store::db
