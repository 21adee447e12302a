// The typed functions of store/db/jobs_runner.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/jobs_runner.h"

#include "store/db/jobs_runner_sql.h"

namespace korvel::store::db {

// Runs the heartbeat's and the vault copy's statements by passing each sql constant to Do and
// returning its result as it is. The vault mark is read with GetVaultMark and added with
// WriteVaultMark; the two lists are read in pages.
Result<HeartbeatEdgeMarkRow> HeartbeatEdgeMark(const Context& ctx, DBTX& db) {
  return Do(ctx, db, sql::HeartbeatEdgeMark);
}

Result<HeartbeatRolloutRow> HeartbeatRollout(const Context& ctx, DBTX& db) {
  return Do(ctx, db, sql::HeartbeatRollout);
}

Result<std::string> GetVaultMark(const Context& ctx, DBTX& db) {
  return Do(ctx, db, sql::GetVaultMark);
}

Status WriteVaultMark(const Context& ctx, DBTX& db, const WriteVaultMarkParams& args) {
  return Do(ctx, db, sql::WriteVaultMark, args);
}

// To read on, pass the id of the last row received as the next after.
Result<std::vector<VaultAnchorRow>> ListVaultAnchors(const Context& ctx, DBTX& db,
                                                     const AfterAndLimit& args) {
  return Do(ctx, db, sql::ListVaultAnchors, args);
}

// Pages by gseq in the same way, starting after the given position.
Result<std::vector<VaultEntryRow>> ListVaultEntries(const Context& ctx, DBTX& db,
                                                    const AfterAndLimit& args) {
  return Do(ctx, db, sql::ListVaultEntries, args);
}

}  // namespace korvel::store::db
