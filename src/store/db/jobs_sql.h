// The statement texts of store/db/jobs.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/jobs.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

// Binds the SQL of job bookkeeping, reap plans and escrow references to the C++ types of its
// parameters and rows, for the functions of jobs.h to run. A job's row is created by its first
// start and counted up by later ones, while a finish only updates a row that a start has left. The
// statement on signer_keys names no org, so the transaction's scope decides which rows come back.
inline constexpr Exec<std::string> JobStart{R"sql(-- name: JobStart :exec
INSERT INTO job_runs (name, last_start, runs)
VALUES ($1, now(), 1)
ON CONFLICT (name) DO UPDATE
SET last_start = now(), runs = job_runs.runs + 1
)sql"};

// An empty $2 means a clean finish: last_ok is stamped and last_error becomes NULL. With 'boom',
// last_ok keeps its value and last_error becomes 'boom'.
inline constexpr Exec<JobDoneParams> JobDone{R"sql(-- name: JobDone :exec
UPDATE job_runs
SET last_ok = CASE WHEN $2::text = '' THEN now() ELSE last_ok END,
    last_error = nullif($2::text, '')
WHERE name = $1
)sql"};

inline constexpr Many<JobRun> ListJobRuns{R"sql(-- name: ListJobRuns :many
SELECT name, last_start, last_ok, last_error, runs, created_at, updated_at
FROM job_runs
ORDER BY name
)sql"};

inline constexpr Exec<InsertReapPlanParams> InsertReapPlan{R"sql(-- name: InsertReapPlan :exec
INSERT INTO reap_plans (org_id, run_id, plan, state)
VALUES ($1, $2, $3, $4)
)sql"};

inline constexpr One<ReapPlan, GetReapPlanParams> GetReapPlan{R"sql(-- name: GetReapPlan :one
SELECT org_id, run_id, plan, state, created_at, updated_at
FROM reap_plans
WHERE org_id = $1 AND run_id = $2
)sql"};

inline constexpr Exec<SetReapPlanStateParams> SetReapPlanState{R"sql(-- name: SetReapPlanState :exec
UPDATE reap_plans
SET state = $3
WHERE org_id = $1 AND run_id = $2
)sql"};

inline constexpr Many<ReapPlan, OrgAndLimit> ListReapPlans{R"sql(-- name: ListReapPlans :many
SELECT org_id, run_id, plan, state, created_at, updated_at
FROM reap_plans
WHERE org_id = $1
ORDER BY created_at DESC
LIMIT $2
)sql"};

inline constexpr Many<ListEscrowRefsRow> ListEscrowRefs{R"sql(-- name: ListEscrowRefs :many
SELECT ref, org_id, class, escrow_ref
FROM signer_keys
ORDER BY ref
)sql"};

}  // namespace korvel::store::db::sql
