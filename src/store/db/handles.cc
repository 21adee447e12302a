// The typed functions of store/db/handles.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/handles.h"

#include "store/db/handles_sql.h"

namespace korvel::store::db {

// Binds each handle query to its statement and hands it with the caller's arguments to Do, on the
// DBTX given. Row counts tell the caller whether a guarded update matched, while a Status result
// tells only success or failure.
Result<ReleaseBlocksRow> GetReleaseBlocks(const Context& ctx, DBTX& db,
                                          const OrgHandleParams& args) {
  return Do(ctx, db, sql::GetReleaseBlocks, args);
}

Status SetOrgHandleReleased(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::SetOrgHandleReleased, args);
}

// A result of 0 means that the org's directory row is absent or does not hold this handle.
Result<int64_t> ForgetDirectoryHandle(const Context& ctx, DBTX& db, const OrgHandleParams& args) {
  return Do(ctx, db, sql::ForgetDirectoryHandle, args);
}

Result<SignerRetireStateRow> GetSignerRetireState(const Context& ctx, DBTX& db,
                                                  const std::string& args) {
  return Do(ctx, db, sql::GetSignerRetireState, args);
}

Result<RecreateAfterRow> GetRecreateAfter(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::GetRecreateAfter, args);
}

Result<int64_t> UnreleaseOrgHandle(const Context& ctx, DBTX& db, const OrgHandleParams& args) {
  return Do(ctx, db, sql::UnreleaseOrgHandle, args);
}

// A result of 0 means that there was no empty directory row to fill.
Result<int64_t> RestoreDirectoryHandle(const Context& ctx, DBTX& db, const OrgHandleParams& args) {
  return Do(ctx, db, sql::RestoreDirectoryHandle, args);
}

}  // namespace korvel::store::db
