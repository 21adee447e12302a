// The schema's migration level, read in an instance transaction. Each statement
// is one typed function, written at build time from its text in schema_sql.h.
#pragma once

#include <cstdint>

#include "store/conn.h"

namespace korvel::store::db {

// The highest applied migration, 0 when none is recorded.
Result<int64_t> SchemaVersion(const Context& ctx, DBTX& db);

}  // namespace korvel::store::db
