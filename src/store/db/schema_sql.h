// The statement texts of store/db/schema.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/schema.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

inline constexpr One<int64_t> SchemaVersion{R"sql(-- name: SchemaVersion :one
SELECT coalesce(max(version), 0)::bigint FROM schema_migrations
)sql"};

}  // namespace korvel::store::db::sql
