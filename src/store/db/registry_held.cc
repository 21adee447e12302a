// The typed functions of store/db/registry_held.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/registry_held.h"

#include "store/db/registry_held_sql.h"

namespace korvel::store::db {

// Runs the writes for the held registry copy and the registration states, passing the caller's
// context, executor and arguments to Do with the matching statement. The two inserts return a bare
// Status, so a skipped row looks the same as a stored one. The updates return the number of rows
// matched, and 0 is not an error.
Status InsertRegistryStatementIfAbsent(const Context& ctx, DBTX& db,
                                       const InsertRegistryStatementParams& args) {
  return Do(ctx, db, sql::InsertRegistryStatementIfAbsent, args);
}

Status InsertRegistryEntryIfAbsent(const Context& ctx, DBTX& db,
                                   const InsertRegistryEntryParams& args) {
  return Do(ctx, db, sql::InsertRegistryEntryIfAbsent, args);
}

// A count of 0 means that the org is unknown or has already left 'unregistered'.
Result<int64_t> SetOrgRegistryPending(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::SetOrgRegistryPending, args);
}

Result<int64_t> SetOrgRegistered(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::SetOrgRegistered, args);
}

Result<int64_t> SetPendingZonesRegistered(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::SetPendingZonesRegistered, args);
}

Result<int64_t> KeepSignedStatement(const Context& ctx, DBTX& db,
                                    const KeepSignedStatementParams& args) {
  return Do(ctx, db, sql::KeepSignedStatement, args);
}

}  // namespace korvel::store::db
