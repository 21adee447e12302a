// The typed functions of store/db/admin_idempotency.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/admin_idempotency.h"

#include "store/db/admin_idempotency_sql.h"

namespace korvel::store::db {

Result<json::RawJson> GetAdminIdempotency(const Context& ctx, DBTX& db,
                                          const GetAdminIdempotencyParams& args) {
  return Do(ctx, db, sql::GetAdminIdempotency, args);
}

Result<int64_t> InsertAdminIdempotency(const Context& ctx, DBTX& db,
                                       const InsertAdminIdempotencyParams& args) {
  return Do(ctx, db, sql::InsertAdminIdempotency, args);
}

}  // namespace korvel::store::db
