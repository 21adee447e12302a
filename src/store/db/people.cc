// The typed functions of store/db/people.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/people.h"

#include "store/db/people_sql.h"

namespace korvel::store::db {

Result<int64_t> CountLiveUserAdminDevices(const Context& ctx, DBTX& db, const OrgAndUser& args) {
  return Do(ctx, db, sql::CountLiveUserAdminDevices, args);
}

Result<int64_t> CountUnrevokedUserSessions(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::CountUnrevokedUserSessions, args);
}

Result<int64_t> DeleteHomeIssuerLinks(const Context& ctx, DBTX& db,
                                      const DeleteHomeIssuerLinksParams& args) {
  return Do(ctx, db, sql::DeleteHomeIssuerLinks, args);
}

}  // namespace korvel::store::db
