// The typed functions of store/db/admindevice.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/admindevice.h"

#include "store/db/admindevice_sql.h"

namespace korvel::store::db {

Result<int64_t> RevokeKidSessions(const Context& ctx, DBTX& db,
                                  const RevokeKidSessionsParams& args) {
  return Do(ctx, db, sql::RevokeKidSessions, args);
}

}  // namespace korvel::store::db
