// The typed functions of store/db/bundle.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/bundle.h"

#include "store/db/bundle_sql.h"

namespace korvel::store::db {

Status SetImportedDevice(const Context& ctx, DBTX& db, const SetImportedDeviceParams& args) {
  return Do(ctx, db, sql::SetImportedDevice, args);
}

}  // namespace korvel::store::db
