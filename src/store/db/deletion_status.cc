// The typed functions of store/db/deletion_status.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/deletion_status.h"

#include "store/db/deletion_status_sql.h"

namespace korvel::store::db {

Result<OpenDeletionRow> GetOpenDeletion(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::GetOpenDeletion, args);
}

Result<OpenDeletionRow> LockOpenDeletion(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::LockOpenDeletion, args);
}

Result<OrgStatus> GetOrgStatus(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::GetOrgStatus, args);
}

Result<int64_t> CountHomePeople(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::CountHomePeople, args);
}

}  // namespace korvel::store::db
