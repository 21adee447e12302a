// The typed functions of store/db/settings.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/settings.h"

#include "store/db/settings_sql.h"

namespace korvel::store::db {

Result<std::string> LockOrgSettings(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::LockOrgSettings, args);
}

Result<int64_t> DeleteOrgSetting(const Context& ctx, DBTX& db, const DeleteOrgSettingParams& args) {
  return Do(ctx, db, sql::DeleteOrgSetting, args);
}

}  // namespace korvel::store::db
