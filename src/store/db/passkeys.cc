// The typed functions of store/db/passkeys.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/passkeys.h"

#include "store/db/passkeys_sql.h"

namespace korvel::store::db {

Result<std::vector<Bytes>> LockUserPasskeys(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::LockUserPasskeys, args);
}

Result<int64_t> DeleteUserPasskey(const Context& ctx, DBTX& db,
                                  const DeleteUserPasskeyParams& args) {
  return Do(ctx, db, sql::DeleteUserPasskey, args);
}

Result<int64_t> RevokeOtherSessions(const Context& ctx, DBTX& db,
                                    const RevokeOtherSessionsParams& args) {
  return Do(ctx, db, sql::RevokeOtherSessions, args);
}

Result<std::vector<json::RawJson>> OwnerRotateSubjects(const Context& ctx, DBTX& db,
                                                       const OrgAndUser& args) {
  return Do(ctx, db, sql::OwnerRotateSubjects, args);
}

}  // namespace korvel::store::db
