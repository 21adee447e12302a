// The typed functions of store/db/schema.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/schema.h"

#include "store/db/schema_sql.h"

namespace korvel::store::db {

Result<int64_t> SchemaVersion(const Context& ctx, DBTX& db) {
  return Do(ctx, db, sql::SchemaVersion);
}

}  // namespace korvel::store::db
