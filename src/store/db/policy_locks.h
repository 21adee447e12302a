// The policy write frame's queries: the transaction-scoped advisory lock on a
// text key hashed with hashtextextended (seed 0), which the site-ranges and
// egress locks of an org take. Each statement is one typed function, written at
// build time from its text in policy_locks_sql.h.
#pragma once

#include <string>

#include "store/conn.h"

namespace korvel::store::db {

// Waits for and takes the lock; held until the transaction ends.
Result<bool> PolicyXactLock(const Context& ctx, DBTX& db, const std::string& args);

}  // namespace korvel::store::db
