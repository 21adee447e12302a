// Transaction-scoped advisory locks on a text key, held until the transaction
// ends. The key names what it serialises ("owner-bind:<org>",
// "tech-mint:<org>|<user>", ...). Answers true once the lock is held (the lock
// function itself answers void). Each statement is one typed function, written
// at build time from its text in xact_lock_sql.h.
#pragma once

#include <string>

#include "store/conn.h"

namespace korvel::store::db {

Result<bool> XactLock(const Context& ctx, DBTX& db, const std::string& args);

// The same on the 64-bit hash (seed 0), for keys shared with other tools.
Result<bool> XactLockExtended(const Context& ctx, DBTX& db, const std::string& args);

}  // namespace korvel::store::db
