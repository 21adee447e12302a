// The typed functions of store/db/releases.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/releases.h"

#include "store/db/releases_sql.h"

namespace korvel::store::db {

// The status is the same for a new and an existing suppression, so a repeated call is harmless but
// can't tell which it was.
Status InsertReleaseSuppression(const Context& ctx, DBTX& db,
                                const ReleaseSuppressionParams& args) {
  return Do(ctx, db, sql::InsertReleaseSuppression, args);
}

// Takes the same four values as the insert, and returns 0 when that exact suppression isn't there.
Result<int64_t> DeleteReleaseSuppression(const Context& ctx, DBTX& db,
                                         const ReleaseSuppressionParams& args) {
  return Do(ctx, db, sql::DeleteReleaseSuppression, args);
}

// Deletes and reads in one statement, so the values returned are those of the row removed, with no
// gap for a change between a read and a delete.
Result<DroppedReleaseOverride> DropLiveReleaseOverride(const Context& ctx, DBTX& db,
                                                       const DropLiveReleaseOverrideParams& args) {
  return Do(ctx, db, sql::DropLiveReleaseOverride, args);
}

Result<std::vector<ListedReleaseOverride>> ListReleaseOverrides(const Context& ctx, DBTX& db,
                                                                const std::string& args) {
  return Do(ctx, db, sql::ListReleaseOverrides, args);
}

// The count is 1 for a new halt and 0 when a live one already stands, whose halted_by is then
// kept.
Result<int64_t> InsertReleaseHalt(const Context& ctx, DBTX& db,
                                  const InsertReleaseHaltParams& args) {
  return Do(ctx, db, sql::InsertReleaseHalt, args);
}

// Returns 0 when no live halt matches, so a second lift changes nothing.
Result<int64_t> LiftReleaseHalt(const Context& ctx, DBTX& db, const LiftReleaseHaltParams& args) {
  return Do(ctx, db, sql::LiftReleaseHalt, args);
}

Result<std::vector<RingMembershipRow>> NewestRingMembership(const Context& ctx, DBTX& db) {
  return Do(ctx, db, sql::NewestRingMembership);
}

Result<LiveReleaseOverride> GetLiveReleaseOverride(const Context& ctx, DBTX& db,
                                                   const LiveReleaseOverrideParams& args) {
  return Do(ctx, db, sql::GetLiveReleaseOverride, args);
}

// Reads rows that InsertReleaseFloor stores; one version can appear more than once if its dates
// differed between inserts.
Result<std::vector<ReleaseFloorRow>> ListReleaseFloorReached(const Context& ctx, DBTX& db,
                                                             const ReleaseFloorParams& args) {
  return Do(ctx, db, sql::ListReleaseFloorReached, args);
}

Result<bool> IsCanaryMember(const Context& ctx, DBTX& db, const CanaryMemberParams& args) {
  return Do(ctx, db, sql::IsCanaryMember, args);
}

// The two flags are independent: both can be true, and lifting a halt leaves the org's suppression
// in force.
Result<ReleaseWithheldRow> ReleaseWithheld(const Context& ctx, DBTX& db,
                                           const ReleaseSuppressionParams& args) {
  return Do(ctx, db, sql::ReleaseWithheld, args);
}

Result<std::string> GetOrgRing(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::GetOrgRing, args);
}

}  // namespace korvel::store::db
