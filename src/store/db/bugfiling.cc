// The typed functions of store/db/bugfiling.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/bugfiling.h"

#include "store/db/bugfiling_sql.h"

namespace korvel::store::db {

// Losing the claim is not an error, so check the value and not only the Result. If two runners
// both read filing_attempts = 2, the first gets 1 and moves the count; the second still passes 2
// and gets 0.
Result<int64_t> ClaimBugFiling(const Context& ctx, DBTX& db, const ClaimBugFilingParams& args) {
  return Do(ctx, db, sql::ClaimBugFiling, args);
}

// The answer is a number of reporters, not of rows changed as in the int64_t functions here.
Result<int32_t> CountBugReporters(const Context& ctx, DBTX& db,
                                  const CountBugReportersParams& args) {
  return Do(ctx, db, sql::CountBugReporters, args);
}

// Takes the next attempt time from the caller, so any back-off is worked out before this call.
Status FailBugFiling(const Context& ctx, DBTX& db, const FailBugFilingParams& args) {
  return Do(ctx, db, sql::FailBugFiling, args);
}

// Finding no target comes back as a failed Result, so tell kErrNoRows apart from a real database
// error. issue_number is optional even on success.
Result<FindBugDupTargetRow> FindBugDupTarget(const Context& ctx, DBTX& db,
                                             const FindBugDupTargetParams& args) {
  return Do(ctx, db, sql::FindBugDupTarget, args);
}

// Each row carries the id and the stored count, in the form SetBugXorgCount takes them.
Result<std::vector<ListBugXorgRow>> ListBugXorg(const Context& ctx, DBTX& db,
                                                const std::string& args) {
  return Do(ctx, db, sql::ListBugXorg, args);
}

Result<std::vector<ListBugsToEditCheckRow>> ListBugsToEditCheck(const Context& ctx, DBTX& db,
                                                                const std::string& args) {
  return Do(ctx, db, sql::ListBugsToEditCheck, args);
}

// The caller supplies the current time in next_attempt_at. Hand a row's filing_attempts unchanged
// to ClaimBugFiling, whose compare depends on the count as read.
Result<std::vector<ListBugsToFileRow>> ListBugsToFile(const Context& ctx, DBTX& db,
                                                      const ListBugsToFileParams& args) {
  return Do(ctx, db, sql::ListBugsToFile, args);
}

Result<std::vector<ListBugsWithdrawnInFlightRow>> ListBugsWithdrawnInFlight(
    const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::ListBugsWithdrawnInFlight, args);
}

Result<int64_t> MarkBugFolded(const Context& ctx, DBTX& db, const MarkBugFoldedParams& args) {
  return Do(ctx, db, sql::MarkBugFolded, args);
}

Result<int64_t> MarkBugForeignEdit(const Context& ctx, DBTX& db,
                                   const MarkBugForeignEditParams& args) {
  return Do(ctx, db, sql::MarkBugForeignEdit, args);
}

// Ends automatic filing, since ListBugsToFile does not return refused reports; FailBugFiling is
// the outcome that carries a next attempt.
Status RefuseBugFiling(const Context& ctx, DBTX& db, const RefuseBugFilingParams& args) {
  return Do(ctx, db, sql::RefuseBugFiling, args);
}

// An ok Status does not tell whether the row was written or already held this count.
Status SetBugXorgCount(const Context& ctx, DBTX& db, const SetBugXorgCountParams& args) {
  return Do(ctx, db, sql::SetBugXorgCount, args);
}

// column3 is a plain integer, so "no issue found" is passed as 0 and not left out.
Result<int64_t> SettleBugWithdrawn(const Context& ctx, DBTX& db,
                                   const SettleBugWithdrawnParams& args) {
  return Do(ctx, db, sql::SettleBugWithdrawn, args);
}

}  // namespace korvel::store::db
