// The typed functions of store/db/jobs.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/jobs.h"

#include "store/db/jobs_sql.h"

namespace korvel::store::db {

// Runs the job, reap plan and escrow statements: each function passes its context, executor and
// arguments to Do with the constant of the same name in sql, and hands back Do's result unchanged.
// Errors therefore reach the caller as the returned Status or Result. No state is kept between
// calls, so steps that must succeed or fail together need the same transaction as db.
Status JobStart(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::JobStart, args);
}

Status JobDone(const Context& ctx, DBTX& db, const JobDoneParams& args) {
  return Do(ctx, db, sql::JobDone, args);
}

Result<std::vector<JobRun>> ListJobRuns(const Context& ctx, DBTX& db) {
  return Do(ctx, db, sql::ListJobRuns);
}

Status InsertReapPlan(const Context& ctx, DBTX& db, const InsertReapPlanParams& args) {
  return Do(ctx, db, sql::InsertReapPlan, args);
}

Result<ReapPlan> GetReapPlan(const Context& ctx, DBTX& db, const GetReapPlanParams& args) {
  return Do(ctx, db, sql::GetReapPlan, args);
}

Status SetReapPlanState(const Context& ctx, DBTX& db, const SetReapPlanStateParams& args) {
  return Do(ctx, db, sql::SetReapPlanState, args);
}

Result<std::vector<ReapPlan>> ListReapPlans(const Context& ctx, DBTX& db, const OrgAndLimit& args) {
  return Do(ctx, db, sql::ListReapPlans, args);
}

Result<std::vector<ListEscrowRefsRow>> ListEscrowRefs(const Context& ctx, DBTX& db) {
  return Do(ctx, db, sql::ListEscrowRefs);
}

}  // namespace korvel::store::db
