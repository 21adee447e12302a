// The jobs query file: the scheduler's bookkeeping row per job, the
// reaper's plans and the escrow references of the signer's keys that the
// transaction's scope admits. One fixed statement per method; no state
// besides the executor, so thread-safety is the executor's.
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
#include "store/db/query_base.h"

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

struct ListReapPlansParams {
  std::string org_id;
  int32_t limit = 0;
};
BOOST_DESCRIBE_STRUCT(ListReapPlansParams, (), (org_id, limit))

struct ListEscrowRefsRow {
  std::string ref;
  std::optional<std::string> org_id;  // absent for an instance key
  std::string class_;
  std::string escrow_ref;
  bool operator==(const ListEscrowRefsRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ListEscrowRefsRow, (), (ref, org_id, class_, escrow_ref))

class JobsQueries : protected virtual QueryBase {
 public:
  Status JobStart(const Context& ctx, const std::string& name);
  Status JobDone(const Context& ctx, const JobDoneParams& arg);
  Result<std::vector<JobRun>> ListJobRuns(const Context& ctx);
  Status InsertReapPlan(const Context& ctx, const InsertReapPlanParams& arg);
  Result<ReapPlan> GetReapPlan(const Context& ctx, const GetReapPlanParams& arg);
  Status SetReapPlanState(const Context& ctx, const SetReapPlanStateParams& arg);
  Result<std::vector<ReapPlan>> ListReapPlans(const Context& ctx, const ListReapPlansParams& arg);
  Result<std::vector<ListEscrowRefsRow>> ListEscrowRefs(const Context& ctx);

  // Every statement of this query file, for the PREPARE check.
  static const std::vector<NamedStatement>& Statements();
};

}  // namespace korvel::store::db
