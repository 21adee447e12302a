// The typed functions of store/db/session_add.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/session_add.h"

#include "store/db/session_add_sql.h"

namespace korvel::store::db {

Result<int64_t> AppendSessionOrg(const Context& ctx, DBTX& db, const AppendSessionOrgParams& args) {
  return Do(ctx, db, sql::AppendSessionOrg, args);
}

}  // namespace korvel::store::db
