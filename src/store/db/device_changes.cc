// The typed functions of store/db/device_changes.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/device_changes.h"

#include "store/db/device_changes_sql.h"

namespace korvel::store::db {

Status InsertDeviceApproval(const Context& ctx, DBTX& db, const InsertDeviceApprovalParams& args) {
  return Do(ctx, db, sql::InsertDeviceApproval, args);
}

Status DeleteDeviceLeases(const Context& ctx, DBTX& db, const OrgAndId& args) {
  return Do(ctx, db, sql::DeleteDeviceLeases, args);
}

Result<bool> DeviceHostedElsewhere(const Context& ctx, DBTX& db, const OrgAndId& args) {
  return Do(ctx, db, sql::DeviceHostedElsewhere, args);
}

Result<bool> DeviceHasPlacement(const Context& ctx, DBTX& db, const OrgAndId& args) {
  return Do(ctx, db, sql::DeviceHasPlacement, args);
}

Result<int64_t> CountDeviceLeaseAt(const Context& ctx, DBTX& db, const DeviceLeaseAtParams& args) {
  return Do(ctx, db, sql::CountDeviceLeaseAt, args);
}

Status ClearDeviceLeaseHolds(const Context& ctx, DBTX& db, const OrgAndId& args) {
  return Do(ctx, db, sql::ClearDeviceLeaseHolds, args);
}

}  // namespace korvel::store::db
