// The typed functions of store/db/emergency.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/emergency.h"

#include "store/db/emergency_sql.h"

namespace korvel::store::db {

// Hands the caller's context, connection and arguments to Do with one statement from the sql
// namespace, whose declared kind fixes the result: one row, a vector of rows or a row count. No
// function here begins a transaction, so the row locks of the two Lock functions last only as long
// as the caller's own. A recovery therefore has to run its locked reads and its guarded updates in
// the same transaction.
Result<std::optional<std::string>> UserHomeOrg(const Context& ctx, DBTX& db,
                                               const std::string& args) {
  return Do(ctx, db, sql::UserHomeOrg, args);
}

Result<std::vector<std::string>> RetireEmergencyKeys(const Context& ctx, DBTX& db,
                                                     const RetireEmergencyKeysParams& args) {
  return Do(ctx, db, sql::RetireEmergencyKeys, args);
}

Result<InsertEmergencyKeyRow> InsertEmergencyKey(const Context& ctx, DBTX& db,
                                                 const InsertEmergencyKeyParams& args) {
  return Do(ctx, db, sql::InsertEmergencyKey, args);
}

Result<std::vector<EmergencyKeyRow>> ListEmergencyKeys(const Context& ctx, DBTX& db,
                                                       const OrgAndUser& args) {
  return Do(ctx, db, sql::ListEmergencyKeys, args);
}

Result<RecoveryDeviceRow> LockRecoveryDevice(const Context& ctx, DBTX& db, const OrgAndKid& args) {
  return Do(ctx, db, sql::LockRecoveryDevice, args);
}

Result<ActiveEmergencyKeyRow> LockActiveEmergencyKey(const Context& ctx, DBTX& db,
                                                     const OrgAndUser& args) {
  return Do(ctx, db, sql::LockActiveEmergencyKey, args);
}

// A set already used or retired comes back as a count of 0, not as an error, so the caller must
// check the count before it goes on.
Result<int64_t> SpendEmergencyKey(const Context& ctx, DBTX& db,
                                  const SpendEmergencyKeyParams& args) {
  return Do(ctx, db, sql::SpendEmergencyKey, args);
}

// A count of 0 means that no pending device matched, and nothing was approved.
Result<int64_t> ApproveRecoveredDevice(const Context& ctx, DBTX& db,
                                       const ApproveRecoveredDeviceParams& args) {
  return Do(ctx, db, sql::ApproveRecoveredDevice, args);
}

}  // namespace korvel::store::db
