#include "store/db/jobs.h"

#include "store/record.h"

namespace korvel::store::db {
namespace {

// --- job runs ------------------------------------------------------------------

constexpr std::string_view kJobStart = R"sql(-- name: JobStart :exec
INSERT INTO job_runs (name, last_start, runs)
VALUES ($1, now(), 1)
ON CONFLICT (name) DO UPDATE
SET last_start = now(), runs = job_runs.runs + 1
)sql";

constexpr std::string_view kJobDone = R"sql(-- name: JobDone :exec
UPDATE job_runs
SET last_ok = CASE WHEN $2::text = '' THEN now() ELSE last_ok END,
    last_error = nullif($2::text, '')
WHERE name = $1
)sql";

constexpr std::string_view kListJobRuns = R"sql(-- name: ListJobRuns :many
SELECT name, last_start, last_ok, last_error, runs, created_at, updated_at
FROM job_runs
ORDER BY name
)sql";

// --- reap plans ----------------------------------------------------------------

constexpr std::string_view kInsertReapPlan = R"sql(-- name: InsertReapPlan :exec
INSERT INTO reap_plans (org_id, run_id, plan, state)
VALUES ($1, $2, $3, $4)
)sql";

constexpr std::string_view kGetReapPlan = R"sql(-- name: GetReapPlan :one
SELECT org_id, run_id, plan, state, created_at, updated_at
FROM reap_plans
WHERE org_id = $1 AND run_id = $2
)sql";

constexpr std::string_view kSetReapPlanState = R"sql(-- name: SetReapPlanState :exec
UPDATE reap_plans
SET state = $3
WHERE org_id = $1 AND run_id = $2
)sql";

constexpr std::string_view kListReapPlans = R"sql(-- name: ListReapPlans :many
SELECT org_id, run_id, plan, state, created_at, updated_at
FROM reap_plans
WHERE org_id = $1
ORDER BY created_at DESC
LIMIT $2
)sql";

// --- escrow references ---------------------------------------------------------

constexpr std::string_view kListEscrowRefs = R"sql(-- name: ListEscrowRefs :many
SELECT ref, org_id, class, escrow_ref
FROM signer_keys
ORDER BY ref
)sql";

}  // namespace

// --- job runs ------------------------------------------------------------------

Status JobsQueries::JobStart(const Context& ctx, const std::string& name) {
  return ExecOnly(ctx, db(), kJobStart, Args(name));
}
Status JobsQueries::JobDone(const Context& ctx, const JobDoneParams& arg) {
  return ExecOnly(ctx, db(), kJobDone, ParamsOf(arg));
}
Result<std::vector<JobRun>> JobsQueries::ListJobRuns(const Context& ctx) {
  return QueryMany<JobRun>(ctx, db(), kListJobRuns);
}
// --- reap plans ----------------------------------------------------------------

Status JobsQueries::InsertReapPlan(const Context& ctx, const InsertReapPlanParams& arg) {
  return ExecOnly(ctx, db(), kInsertReapPlan, ParamsOf(arg));
}
Result<ReapPlan> JobsQueries::GetReapPlan(const Context& ctx, const GetReapPlanParams& arg) {
  return QueryOne<ReapPlan>(ctx, db(), kGetReapPlan, ParamsOf(arg));
}
Status JobsQueries::SetReapPlanState(const Context& ctx, const SetReapPlanStateParams& arg) {
  return ExecOnly(ctx, db(), kSetReapPlanState, ParamsOf(arg));
}
Result<std::vector<ReapPlan>> JobsQueries::ListReapPlans(const Context& ctx,
                                                         const ListReapPlansParams& arg) {
  return QueryMany<ReapPlan>(ctx, db(), kListReapPlans, ParamsOf(arg));
}
// --- escrow references ---------------------------------------------------------

Result<std::vector<ListEscrowRefsRow>> JobsQueries::ListEscrowRefs(const Context& ctx) {
  return QueryMany<ListEscrowRefsRow>(ctx, db(), kListEscrowRefs);
}

const std::vector<NamedStatement>& JobsQueries::Statements() {
  static const std::vector<NamedStatement> all = {
      {"JobStart", kJobStart},           {"JobDone", kJobDone},
      {"ListJobRuns", kListJobRuns},     {"InsertReapPlan", kInsertReapPlan},
      {"GetReapPlan", kGetReapPlan},     {"SetReapPlanState", kSetReapPlanState},
      {"ListReapPlans", kListReapPlans}, {"ListEscrowRefs", kListEscrowRefs},
  };
  return all;
}

}  // namespace korvel::store::db
