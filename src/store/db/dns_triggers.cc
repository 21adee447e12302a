// The typed functions of store/db/dns_triggers.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/dns_triggers.h"

#include "store/db/dns_triggers_sql.h"

namespace korvel::store::db {

Result<std::vector<std::string>> SignerHandleOrgIDs(const Context& ctx, DBTX& db,
                                                    const std::string& args) {
  return Do(ctx, db, sql::SignerHandleOrgIDs, args);
}

Result<SignerOrgRetireRequestedRow> SignerOrgRetireRequested(const Context& ctx, DBTX& db,
                                                             const std::string& args) {
  return Do(ctx, db, sql::SignerOrgRetireRequested, args);
}

}  // namespace korvel::store::db
