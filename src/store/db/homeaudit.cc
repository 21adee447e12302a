// The typed functions of store/db/homeaudit.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/homeaudit.h"

#include "store/db/homeaudit_sql.h"

namespace korvel::store::db {

Result<std::vector<HomeAuditTargetRow>> HomeAuditRoleTargets(const Context& ctx, DBTX& db) {
  return Do(ctx, db, sql::HomeAuditRoleTargets);
}

Result<std::vector<HomeAuditTargetRow>> HomeAuditOrgTargets(const Context& ctx, DBTX& db,
                                                            const std::string& args) {
  return Do(ctx, db, sql::HomeAuditOrgTargets, args);
}

Result<std::vector<HomeAuditKeyRow>> HomeAuditKeys(const Context& ctx, DBTX& db,
                                                   const OrgAndUser& args) {
  return Do(ctx, db, sql::HomeAuditKeys, args);
}

Result<std::vector<HomeAuditKeyRow>> HomeAuditElsewhereKeys(const Context& ctx, DBTX& db,
                                                            const OrgAndUser& args) {
  return Do(ctx, db, sql::HomeAuditElsewhereKeys, args);
}

}  // namespace korvel::store::db
