// The statement texts of store/db/policy_locks.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/policy_locks.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

inline constexpr One<bool, std::string> PolicyXactLock{R"sql(-- name: PolicyXactLock :one
SELECT true FROM pg_advisory_xact_lock(hashtextextended($1::text, 0))
)sql"};

}  // namespace korvel::store::db::sql
