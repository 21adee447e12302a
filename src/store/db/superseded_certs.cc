// The typed functions of store/db/superseded_certs.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/superseded_certs.h"

#include "store/db/superseded_certs_sql.h"

namespace korvel::store::db {

Result<std::vector<SupersededCertRow>> ListSupersededCerts(const Context& ctx, DBTX& db,
                                                           const OrgAndMaybeDevice& args) {
  return Do(ctx, db, sql::ListSupersededCerts, args);
}

}  // namespace korvel::store::db
