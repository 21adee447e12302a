// The policy write frame's queries: the transaction-scoped advisory lock on
// a text key hashed with hashtextextended (seed 0), which the site-ranges
// and egress locks of an org take. Constant descriptors run with Do() of
// store/db/statement.h.
#pragma once

#include <string>

#include "store/db/statement.h"

namespace korvel::store::db {

// Waits for and takes the lock; held until the transaction ends.
inline constexpr One<bool, std::string> PolicyXactLock{R"sql(-- name: PolicyXactLock :one
SELECT true FROM pg_advisory_xact_lock(hashtextextended($1::text, 0))
)sql"};

}  // namespace korvel::store::db
