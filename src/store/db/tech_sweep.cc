// The typed functions of store/db/tech_sweep.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/tech_sweep.h"

#include "store/db/tech_sweep_sql.h"

namespace korvel::store::db {

// Hands the caller's transaction and arguments to Do with the matching statement and returns its
// result or error unchanged. No transaction is opened here, so the rows locked by LockOverLimit
// stay locked until the caller's own transaction ends. Locking, expiring and filing therefore
// belong in one transaction.
Result<std::vector<LockOverLimitRow>> LockOverLimit(const Context& ctx, DBTX& db,
                                                    const OrgKidAndUser& args) {
  return Do(ctx, db, sql::LockOverLimit, args);
}

Status ExpireOverLimit(const Context& ctx, DBTX& db, const OrgAndId& args) {
  return Do(ctx, db, sql::ExpireOverLimit, args);
}

// A count of 0 means a pending approval already exists; PendingOverLimitID then finds its id.
Result<int64_t> InsertOverLimit(const Context& ctx, DBTX& db, const InsertOverLimitParams& args) {
  return Do(ctx, db, sql::InsertOverLimit, args);
}

Result<std::string> PendingOverLimitID(const Context& ctx, DBTX& db, const OrgKidAndUser& args) {
  return Do(ctx, db, sql::PendingOverLimitID, args);
}

Result<AdminPeopleRow> CountAdminPeople(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::CountAdminPeople, args);
}

Result<int64_t> CountAdminTrustRules(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::CountAdminTrustRules, args);
}

}  // namespace korvel::store::db
