// The jobs query file: the scheduler's bookkeeping row per job, the reaper's
// plans and the escrow references of the signer's keys that the transaction's
// scope admits. Each statement is one typed function, written at build time
// from its text in store/db/jobs_sql.h; nothing else is kept, so thread-safety
// is the executor's.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "store/conn.h"
#include "store/db/models_access.h"
#include "store/db/params.h"

namespace korvel::store::db {

struct JobDoneParams {
  std::string name;
  std::string column2;  // the run's error text, empty for a clean run
};
BOOST_DESCRIBE_STRUCT(JobDoneParams, (), (name, column2))

struct InsertReapPlanParams {
  OrgID org_id;
  std::string run_id;
  json::RawJson plan;
  std::string state;
};
BOOST_DESCRIBE_STRUCT(InsertReapPlanParams, (), (org_id, run_id, plan, state))

struct GetReapPlanParams {
  OrgID org_id;
  std::string run_id;
};
BOOST_DESCRIBE_STRUCT(GetReapPlanParams, (), (org_id, run_id))

struct SetReapPlanStateParams {
  OrgID org_id;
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

Status JobStart(const Context& ctx, DBTX& db, const std::string& args);

Status JobDone(const Context& ctx, DBTX& db, const JobDoneParams& args);

Result<std::vector<JobRun>> ListJobRuns(const Context& ctx, DBTX& db);

Status InsertReapPlan(const Context& ctx, DBTX& db, const InsertReapPlanParams& args);

Result<ReapPlan> GetReapPlan(const Context& ctx, DBTX& db, const GetReapPlanParams& args);

Status SetReapPlanState(const Context& ctx, DBTX& db, const SetReapPlanStateParams& args);

Result<std::vector<ReapPlan>> ListReapPlans(const Context& ctx, DBTX& db, const OrgAndLimit& args);

Result<std::vector<ListEscrowRefsRow>> ListEscrowRefs(const Context& ctx, DBTX& db);

}  // namespace korvel::store::db
