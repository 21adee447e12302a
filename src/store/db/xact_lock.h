// Transaction-scoped advisory locks on a text key, held until the
// transaction ends. The key names what it serialises ("owner-bind:<org>",
// "tech-mint:<org>|<user>", ...). Answers true once the lock is held (the
// lock function itself answers void).
#pragma once

#include <string>

#include "store/db/statement.h"

namespace korvel::store::db {

inline constexpr One<bool, std::string> XactLock{R"sql(-- name: XactLock :one
SELECT true FROM pg_advisory_xact_lock(hashtext($1::text))
)sql"};

// The same on the 64-bit hash (seed 0), for keys shared with other tools.
inline constexpr One<bool, std::string> XactLockExtended{R"sql(-- name: XactLockExtended :one
SELECT true FROM pg_advisory_xact_lock(hashtextextended($1::text, 0))
)sql"};

}  // namespace korvel::store::db
