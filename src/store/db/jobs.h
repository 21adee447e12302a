// The jobs query file: the scheduler's bookkeeping row per job, the reaper's
// plans and the escrow references of the signer's keys that the transaction's
// scope admits. Each statement is one constant descriptor, run with Do() of
// store/db/statement.h; nothing else is kept, so thread-safety is the
// executor's.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "store/db/models_access.h"
#include "store/db/params.h"
#include "store/db/statement.h"

namespace korvel::store::db {

struct JobDoneParams {
  std::string name;
  std::string column2;  // the run's error text, empty for a clean run
};
BOOST_DESCRIBE_STRUCT(JobDoneParams, (), (name, column2))

struct InsertReapPlanParams {
  std::string org_id;
  std::string run_id;
  json::RawJson plan;
  std::string state;
};
BOOST_DESCRIBE_STRUCT(InsertReapPlanParams, (), (org_id, run_id, plan, state))

struct GetReapPlanParams {
  std::string org_id;
  std::string run_id;
};
BOOST_DESCRIBE_STRUCT(GetReapPlanParams, (), (org_id, run_id))

struct SetReapPlanStateParams {
  std::string org_id;
  std::string run_id;
  std::string state;
};
BOOST_DESCRIBE_STRUCT(SetReapPlanStateParams, (), (org_id, run_id, state))

struct ListEscrowRefsRow {
  std::string ref;
  std::optional<std::string> org_id;  // absent for an instance key
  std::string class_;
  std::string escrow_ref;
  bool operator==(const ListEscrowRefsRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ListEscrowRefsRow, (), (ref, org_id, class_, escrow_ref))

inline constexpr Exec<std::string> JobStart{R"sql(-- name: JobStart :exec
INSERT INTO job_runs (name, last_start, runs)
VALUES ($1, now(), 1)
ON CONFLICT (name) DO UPDATE
SET last_start = now(), runs = job_runs.runs + 1
)sql"};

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

}  // namespace korvel::store::db
