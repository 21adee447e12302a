// The typed functions of store/db/install_lines.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/install_lines.h"

#include "store/db/install_lines_sql.h"

namespace korvel::store::db {

Result<ReleaseLadderDoc> GetNewestReleaseLadder(const Context& ctx, DBTX& db) {
  return Do(ctx, db, sql::GetNewestReleaseLadder);
}

Result<bool> ReleaseHalted(const Context& ctx, DBTX& db, const ReleaseHaltKey& args) {
  return Do(ctx, db, sql::ReleaseHalted, args);
}

Result<bool> HasCanaryOverride(const Context& ctx, DBTX& db, const CanaryOverrideParams& args) {
  return Do(ctx, db, sql::HasCanaryOverride, args);
}

Result<RingMembershipHead> GetNewestRingMembership(const Context& ctx, DBTX& db) {
  return Do(ctx, db, sql::GetNewestRingMembership);
}

}  // namespace korvel::store::db
