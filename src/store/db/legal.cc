// The typed functions of store/db/legal.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/legal.h"

#include "store/db/legal_sql.h"

namespace korvel::store::db {

Result<int64_t> InsertAcceptance(const Context& ctx, DBTX& db, const InsertAcceptanceParams& args) {
  return Do(ctx, db, sql::InsertAcceptance, args);
}

Status InsertSignupAcceptance(const Context& ctx, DBTX& db,
                              const InsertSignupAcceptanceParams& args) {
  return Do(ctx, db, sql::InsertSignupAcceptance, args);
}

Result<std::vector<Acceptance>> ListAcceptances(const Context& ctx, DBTX& db,
                                                const ListAcceptancesParams& args) {
  return Do(ctx, db, sql::ListAcceptances, args);
}

}  // namespace korvel::store::db
