// The typed functions of store/db/tech_mint.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/tech_mint.h"

#include "store/db/tech_mint_sql.h"

namespace korvel::store::db {

Result<bool> AuditLineSeen(const Context& ctx, DBTX& db, const AuditLineSeenParams& args) {
  return Do(ctx, db, sql::AuditLineSeen, args);
}

}  // namespace korvel::store::db
