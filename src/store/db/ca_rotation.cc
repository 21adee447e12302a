// The typed functions of store/db/ca_rotation.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/ca_rotation.h"

#include "store/db/ca_rotation_sql.h"

namespace korvel::store::db {

Result<int64_t> KeepSealedTrustDoc(const Context& ctx, DBTX& db,
                                   const KeepSealedTrustDocParams& args) {
  return Do(ctx, db, sql::KeepSealedTrustDoc, args);
}

}  // namespace korvel::store::db
