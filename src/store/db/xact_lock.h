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

}  // namespace korvel::store::db
