// The typed functions of store/db/org_lifecycle.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/org_lifecycle.h"

#include "store/db/org_lifecycle_sql.h"

namespace korvel::store::db {

// Forwards each query to the statement constant of the same name through Do, adding no checks or
// retries of its own. Functions returning Status report only success or failure, while the others
// also carry a value to read once success is known. Each call is one statement on the given
// executor. PostgreSQL holds row locks until the transaction ends, so work that relies on a lock
// taken here must run in the same transaction.
Result<V0OrgGuardRow> GetV0OrgGuard(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::GetV0OrgGuard, args);
}

Result<std::string> LockOrgRing(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::LockOrgRing, args);
}

Status SetOrgRing(const Context& ctx, DBTX& db, const SetOrgRingParams& args) {
  return Do(ctx, db, sql::SetOrgRing, args);
}

Result<int64_t> ClearDeviceRings(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::ClearDeviceRings, args);
}

// Testing the Result tells whether the statement succeeded, not what the flag says; callers must
// look at the contained bool separately.
Result<bool> LockOrgHandleName(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::LockOrgHandleName, args);
}

Result<int64_t> DeleteOrgHandle(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::DeleteOrgHandle, args);
}

Status SetOrgOwnerLess(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::SetOrgOwnerLess, args);
}

Result<bool> SeedOrgZones(const Context& ctx, DBTX& db, const SeedOrgZonesParams& args) {
  return Do(ctx, db, sql::SeedOrgZones, args);
}

Result<bool> OrgV4NeverUsed(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::OrgV4NeverUsed, args);
}

Result<bool> SeedOrgGroups(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::SeedOrgGroups, args);
}

Result<int64_t> CountOrgGroups(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::CountOrgGroups, args);
}

Result<std::vector<std::string>> ListTechMintableGroups(const Context& ctx, DBTX& db,
                                                        const std::string& args) {
  return Do(ctx, db, sql::ListTechMintableGroups, args);
}

}  // namespace korvel::store::db
