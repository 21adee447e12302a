// The typed functions of store/db/tag_lists.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/tag_lists.h"

#include "store/db/tag_lists_sql.h"

namespace korvel::store::db {

Result<std::vector<std::string>> KeyShareGroupRows(const Context& ctx, DBTX& db,
                                                   const LockNamesParams& args) {
  return Do(ctx, db, sql::KeyShareGroupRows, args);
}

Result<std::vector<JoinCode>> ListLiveJoinCodes(const Context& ctx, DBTX& db,
                                                const ListLiveJoinCodesParams& args) {
  return Do(ctx, db, sql::ListLiveJoinCodes, args);
}

Result<std::vector<CertTagsRow>> ListCurrentCertTags(const Context& ctx, DBTX& db,
                                                     const std::string& args) {
  return Do(ctx, db, sql::ListCurrentCertTags, args);
}

}  // namespace korvel::store::db
