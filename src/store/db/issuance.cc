// The typed functions of store/db/issuance.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/issuance.h"

#include "store/db/issuance_sql.h"

namespace korvel::store::db {

Result<std::vector<SignerPlacedHostAddrsRow>> SignerPlacedHostAddrs(const Context& ctx, DBTX& db,
                                                                    const std::string& args) {
  return Do(ctx, db, sql::SignerPlacedHostAddrs, args);
}

Result<SignerIdentityKeyRow> SignerEdgeHostKey(const Context& ctx, DBTX& db,
                                               const std::string& args) {
  return Do(ctx, db, sql::SignerEdgeHostKey, args);
}

Result<int64_t> SignerV0RawBlocked(const Context& ctx, DBTX& db,
                                   const SignerV0RawBlockedParams& args) {
  return Do(ctx, db, sql::SignerV0RawBlocked, args);
}

}  // namespace korvel::store::db
