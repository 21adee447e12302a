// The typed functions of store/db/invites.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/invites.h"

#include "store/db/invites_sql.h"

namespace korvel::store::db {

Result<OwnerDeadlineRow> OwnerDeadline(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::OwnerDeadline, args);
}

}  // namespace korvel::store::db
