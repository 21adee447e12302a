// The typed functions of store/db/release_sync.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/release_sync.h"

#include "store/db/release_sync_sql.h"

namespace korvel::store::db {

// The result holds one element at most, and an empty vector means no rings are mirrored yet.
Result<std::vector<MirroredRings>> NewestMirroredRings(const Context& ctx, DBTX& db) {
  return Do(ctx, db, sql::NewestMirroredRings);
}

// Reads 0 when nothing is stored, so an empty mirror needs no special case when a caller compares
// versions.
Result<int64_t> MaxRingsVersion(const Context& ctx, DBTX& db) {
  return Do(ctx, db, sql::MaxRingsVersion);
}

Status InsertRingMembership(const Context& ctx, DBTX& db, const InsertRingMembershipParams& args) {
  return Do(ctx, db, sql::InsertRingMembership, args);
}

Result<std::vector<MirroredLadder>> NewestMirroredLadder(const Context& ctx, DBTX& db) {
  return Do(ctx, db, sql::NewestMirroredLadder);
}

Result<int64_t> MaxLadderVersion(const Context& ctx, DBTX& db) {
  return Do(ctx, db, sql::MaxLadderVersion);
}

Status InsertReleaseLadder(const Context& ctx, DBTX& db, const InsertReleaseLadderParams& args) {
  return Do(ctx, db, sql::InsertReleaseLadder, args);
}

// A success doesn't mean a row was written: the count tells a new floor from one already there.
Result<int64_t> InsertReleaseFloor(const Context& ctx, DBTX& db,
                                   const InsertReleaseFloorParams& args) {
  return Do(ctx, db, sql::InsertReleaseFloor, args);
}

Result<std::vector<LiveOverride>> ListLiveOverrides(const Context& ctx, DBTX& db,
                                                    const LiveOverridesParams& args) {
  return Do(ctx, db, sql::ListLiveOverrides, args);
}

// The count is 0 when no override has that key; expiry plays no part here.
Result<int64_t> DeleteReleaseOverride(const Context& ctx, DBTX& db, const OverrideKey& args) {
  return Do(ctx, db, sql::DeleteReleaseOverride, args);
}

// Returns 1 only for the call that sets the note. A repeat gets 0, as does a key without an
// override, so the count can't tell these two apart.
Result<int64_t> NoteReleaseOverride(const Context& ctx, DBTX& db, const NoteOverrideParams& args) {
  return Do(ctx, db, sql::NoteReleaseOverride, args);
}

}  // namespace korvel::store::db
