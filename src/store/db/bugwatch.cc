// The typed functions of store/db/bugwatch.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/bugwatch.h"

#include "store/db/bugwatch_sql.h"

namespace korvel::store::db {

// Passes each call to Do with the statement constant of the same name, whose type decides whether
// one row, a list or a count of changed rows comes back. The sql:: prefix is required, because the
// bare name means the function itself.
Result<int32_t> CountBugsNeedingPerson(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::CountBugsNeedingPerson, args);
}

Result<GetBugReleasableRow> GetBugReleasable(const Context& ctx, DBTX& db, const OrgAndId& args) {
  return Do(ctx, db, sql::GetBugReleasable, args);
}

Result<std::vector<ListBugWatchCandidatesRow>> ListBugWatchCandidates(
    const Context& ctx, DBTX& db, const ListBugWatchCandidatesParams& args) {
  return Do(ctx, db, sql::ListBugWatchCandidates, args);
}

Result<std::vector<ListBugWatchDaysRow>> ListBugWatchDays(const Context& ctx, DBTX& db,
                                                          const Date& args) {
  return Do(ctx, db, sql::ListBugWatchDays, args);
}

Result<std::vector<ListBugWatchStatusRow>> ListBugWatchStatus(
    const Context& ctx, DBTX& db, const ListBugWatchStatusParams& args) {
  return Do(ctx, db, sql::ListBugWatchStatus, args);
}

Result<std::vector<std::string>> ListBugsNeedingPerson(const Context& ctx, DBTX& db,
                                                       const OrgAndLimit& args) {
  return Do(ctx, db, sql::ListBugsNeedingPerson, args);
}

// Reading claims nothing: two callers can get the same report, and the state condition in
// MarkBugWatched then lets only the first mark through.
Result<std::vector<ListBugsToWatchRow>> ListBugsToWatch(const Context& ctx, DBTX& db,
                                                        const OrgAndLimit& args) {
  return Do(ctx, db, sql::ListBugsToWatch, args);
}

// A result of 0 is a success value, so the caller has to look at the count as well as at the
// error.
Result<int64_t> MarkBugWatched(const Context& ctx, DBTX& db, const MarkBugWatchedParams& args) {
  return Do(ctx, db, sql::MarkBugWatched, args);
}

Result<int64_t> ReleaseBugWatch(const Context& ctx, DBTX& db, const ReleaseBugWatchParams& args) {
  return Do(ctx, db, sql::ReleaseBugWatch, args);
}

// Counts the call when it runs, so take it before the work it is meant to limit.
Result<int64_t> TakeBugWatchCall(const Context& ctx, DBTX& db, const TakeBugWatchCallParams& args) {
  return Do(ctx, db, sql::TakeBugWatchCall, args);
}

}  // namespace korvel::store::db
