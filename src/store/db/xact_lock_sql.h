// The statement texts of store/db/xact_lock.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/statement.h"
#include "store/db/xact_lock.h"

namespace korvel::store::db::sql {

inline constexpr One<bool, std::string> XactLock{R"sql(-- name: XactLock :one
SELECT true FROM pg_advisory_xact_lock(hashtext($1::text))
)sql"};

inline constexpr One<bool, std::string> XactLockExtended{R"sql(-- name: XactLockExtended :one
SELECT true FROM pg_advisory_xact_lock(hashtextextended($1::text, 0))
)sql"};

}  // namespace korvel::store::db::sql
