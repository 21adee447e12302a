// The statement texts of store/db/admin_idempotency.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/admin_idempotency.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

inline constexpr One<json::RawJson, GetAdminIdempotencyParams> GetAdminIdempotency{
    R"sql(-- name: GetAdminIdempotency :one
SELECT result FROM admin_idempotency
WHERE key = $1 AND noun = $2 AND verb = $3
)sql"};

inline constexpr ExecRows<InsertAdminIdempotencyParams> InsertAdminIdempotency{
    R"sql(-- name: InsertAdminIdempotency :execrows
INSERT INTO admin_idempotency (key, noun, verb, result)
VALUES ($1, $2, $3, $4::jsonb)
ON CONFLICT (key) DO NOTHING
)sql"};

}  // namespace korvel::store::db::sql
