// The typed functions of store/db/deletion_window.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/deletion_window.h"

#include "store/db/deletion_window_sql.h"

namespace korvel::store::db {

Result<std::string> GetOrgZoneName(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::GetOrgZoneName, args);
}

Result<std::optional<Time>> GetGrantsUntil(const Context& ctx, DBTX& db, const OrgAndTime& args) {
  return Do(ctx, db, sql::GetGrantsUntil, args);
}

Status InsertOrgDeletion(const Context& ctx, DBTX& db, const InsertOrgDeletionParams& args) {
  return Do(ctx, db, sql::InsertOrgDeletion, args);
}

Result<int64_t> CancelOrgDeletion(const Context& ctx, DBTX& db,
                                  const CancelOrgDeletionParams& args) {
  return Do(ctx, db, sql::CancelOrgDeletion, args);
}

Result<bool> OrgDeletionDue(const Context& ctx, DBTX& db, const OrgDeletionDueParams& args) {
  return Do(ctx, db, sql::OrgDeletionDue, args);
}

}  // namespace korvel::store::db
