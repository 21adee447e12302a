// The schema's migration level, read in an instance transaction.
// Constant descriptors run with Do() of store/db/statement.h.
#pragma once

#include <cstdint>

#include "store/db/statement.h"

namespace korvel::store::db {

// The highest applied migration, 0 when none is recorded.
inline constexpr One<int64_t> SchemaVersion{R"sql(-- name: SchemaVersion :one
SELECT coalesce(max(version), 0)::bigint FROM schema_migrations
)sql"};

}  // namespace korvel::store::db
