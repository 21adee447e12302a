// The typed functions of store/db/abandon.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/abandon.h"

#include "store/db/abandon_sql.h"

namespace korvel::store::db {

// Passes each call to Do with the statement of the same name from the sql namespace; the return
// type follows the statement's kind. Exec gives a Status, ExecRows a row count, One a single
// decoded value. The lock and the multi-step changes hold together only when the caller passes one
// transaction as db.
Result<bool> LockOwnerBind(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::LockOwnerBind, args);
}

Result<FirstOwnerWindowRow> GetFirstOwnerWindow(const Context& ctx, DBTX& db,
                                                const std::string& args) {
  return Do(ctx, db, sql::GetFirstOwnerWindow, args);
}

Result<OrgUsesRow> GetOrgUses(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::GetOrgUses, args);
}

Status InsertAbandonDeletion(const Context& ctx, DBTX& db,
                             const InsertAbandonDeletionParams& args) {
  return Do(ctx, db, sql::InsertAbandonDeletion, args);
}

// A count of 0 means no deletion with this id was still leaving, which is not an error.
Result<int64_t> CloseAbandonedDeletion(const Context& ctx, DBTX& db,
                                       const CloseDeletionParams& args) {
  return Do(ctx, db, sql::CloseAbandonedDeletion, args);
}

Status SetOrgAbandoned(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::SetOrgAbandoned, args);
}

Status SetHandleReleaseAfter(const Context& ctx, DBTX& db,
                             const SetHandleReleaseAfterParams& args) {
  return Do(ctx, db, sql::SetHandleReleaseAfter, args);
}

// Two layers: a failed Result is a failed query, an empty optional means nothing has been purged.
Result<std::optional<Time>> GetLatestPurgedAt(const Context& ctx, DBTX& db,
                                              const std::string& args) {
  return Do(ctx, db, sql::GetLatestPurgedAt, args);
}

Result<int64_t> ActivatePendingOrg(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::ActivatePendingOrg, args);
}

}  // namespace korvel::store::db
