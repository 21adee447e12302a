// The typed functions of store/db/bugs.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/bugs.h"

#include "store/db/bugs_sql.h"

namespace korvel::store::db {

// Passes each call's context, connection and arguments to Do together with the matching statement
// constant from the sql namespace, and returns Do's result unchanged. Nothing is checked, retried
// or cached here, and no transaction is opened, so grouping several calls into one is up to the
// caller through db. Inside each body the sql:: prefix is needed, because the function and its
// statement share a name.
Result<int64_t> AcceptBugIntake(const Context& ctx, DBTX& db, const AcceptBugIntakeParams& args) {
  return Do(ctx, db, sql::AcceptBugIntake, args);
}

Result<int64_t> CountActorAuditSince(const Context& ctx, DBTX& db,
                                     const CountActorAuditSinceParams& args) {
  return Do(ctx, db, sql::CountActorAuditSince, args);
}

Result<int64_t> CountBugDups(const Context& ctx, DBTX& db, const CountBugDupsParams& args) {
  return Do(ctx, db, sql::CountBugDups, args);
}

Result<int64_t> CountBugReportsSince(const Context& ctx, DBTX& db,
                                     const CountBugReportsSinceParams& args) {
  return Do(ctx, db, sql::CountBugReportsSince, args);
}

// Finding no match arrives as an error result rather than an empty string, so callers must tell
// kErrNoRows from a real failure.
Result<std::string> FindBugByFingerprint(const Context& ctx, DBTX& db,
                                         const FindBugByFingerprintParams& args) {
  return Do(ctx, db, sql::FindBugByFingerprint, args);
}

Result<GetBugReportRow> GetBugReport(const Context& ctx, DBTX& db, const OrgAndId& args) {
  return Do(ctx, db, sql::GetBugReport, args);
}

Status InsertBugReport(const Context& ctx, DBTX& db, const InsertBugReportParams& args) {
  return Do(ctx, db, sql::InsertBugReport, args);
}

Result<std::vector<ListBugIntakeDaysRow>> ListBugIntakeDays(const Context& ctx, DBTX& db,
                                                            const Date& args) {
  return Do(ctx, db, sql::ListBugIntakeDays, args);
}

Result<std::vector<ListBugReportsRow>> ListBugReports(const Context& ctx, DBTX& db,
                                                      const ListBugReportsParams& args) {
  return Do(ctx, db, sql::ListBugReports, args);
}

// A successful result can still hold 0, meaning that no report changed; callers have to look at
// the count as well as at the error.
Result<int64_t> MarkBugFiled(const Context& ctx, DBTX& db, const MarkBugFiledParams& args) {
  return Do(ctx, db, sql::MarkBugFiled, args);
}

Result<int64_t> MarkBugFixed(const Context& ctx, DBTX& db, const MarkBugFixedParams& args) {
  return Do(ctx, db, sql::MarkBugFixed, args);
}

Result<int64_t> MarkBugRemoved(const Context& ctx, DBTX& db, const OrgAndId& args) {
  return Do(ctx, db, sql::MarkBugRemoved, args);
}

Result<int64_t> WithdrawBugReport(const Context& ctx, DBTX& db, const OrgAndId& args) {
  return Do(ctx, db, sql::WithdrawBugReport, args);
}

}  // namespace korvel::store::db
