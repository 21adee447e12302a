// The typed functions of store/db/purge_late.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/purge_late.h"

#include "store/db/purge_late_sql.h"

namespace korvel::store::db {

Result<std::string> GetDatabaseUser(const Context& ctx, DBTX& db) {
  return Do(ctx, db, sql::GetDatabaseUser);
}

Result<std::vector<std::string>> ListDeletedOrgIDs(const Context& ctx, DBTX& db) {
  return Do(ctx, db, sql::ListDeletedOrgIDs);
}

Result<LatePurgeDeletionRow> LockLatePurgeDeletion(const Context& ctx, DBTX& db,
                                                   const std::string& args) {
  return Do(ctx, db, sql::LockLatePurgeDeletion, args);
}

Result<int64_t> AddLatePurge(const Context& ctx, DBTX& db, const AddLatePurgeParams& args) {
  return Do(ctx, db, sql::AddLatePurge, args);
}

Result<std::vector<std::string>> ListDirectoryOrgIDs(const Context& ctx, DBTX& db) {
  return Do(ctx, db, sql::ListDirectoryOrgIDs);
}

Result<std::string> RetentionTrimOrg(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::RetentionTrimOrg, args);
}

}  // namespace korvel::store::db
