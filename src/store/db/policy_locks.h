// The policy write frame's queries: the transaction-scoped advisory lock on
// a text key hashed with hashtextextended (seed 0), which the site-ranges
// and egress locks of an org take. Constant descriptors run with Do() of
// store/db/statement.h.
#pragma once

#include <string>

#include "store/conn.h"

namespace korvel::store::db {

// Waits for and takes the lock; held until the transaction ends.
Result<bool> PolicyXactLock(const Context& ctx, DBTX& db, const std::string& args);

}  // namespace korvel::store::db
