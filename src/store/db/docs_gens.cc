// The typed functions of store/db/docs_gens.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/docs_gens.h"

#include "store/db/docs_gens_sql.h"

namespace korvel::store::db {

Result<DocGenFullRow> GetDocGenFull(const Context& ctx, DBTX& db, const GetDocGenParams& args) {
  return Do(ctx, db, sql::GetDocGenFull, args);
}

Result<int64_t> SetDocGenIssued(const Context& ctx, DBTX& db, const SetDocGenIssuedParams& args) {
  return Do(ctx, db, sql::SetDocGenIssued, args);
}

}  // namespace korvel::store::db
