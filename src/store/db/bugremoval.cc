// The typed functions of store/db/bugremoval.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/bugremoval.h"

#include "store/db/bugremoval_sql.h"

namespace korvel::store::db {

Result<std::vector<std::string>> ListBugDupsOf(const Context& ctx, DBTX& db,
                                               const ListBugDupsOfParams& args) {
  return Do(ctx, db, sql::ListBugDupsOf, args);
}

Result<std::vector<ListBugsToRemoveRow>> ListBugsToRemove(const Context& ctx, DBTX& db,
                                                          const ListBugsToRemoveParams& args) {
  return Do(ctx, db, sql::ListBugsToRemove, args);
}

}  // namespace korvel::store::db
