// The typed functions of store/db/retire_record.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/retire_record.h"

#include "store/db/retire_record_sql.h"

namespace korvel::store::db {

Result<OrgRetireState> SignerOrgRetireState(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::SignerOrgRetireState, args);
}

}  // namespace korvel::store::db
