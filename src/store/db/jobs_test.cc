// The jobs query file against the migrated schema: job runs in instance
// transactions, reap plans and escrow references under their scopes.
#include "store/db/jobs.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/test_ids.h"
#include "store/db/access_testing.h"
#include "store/db/models_access.h"

namespace korvel::store::db {
namespace {

using testing::ErrText;
using testing::SqlState;

// Runs each statement of the jobs queries in the scope it is meant for and compares the rows, or
// the SQLSTATE of a refusal, with what the schema should give. Job runs go through InInstance and
// reap plans through InOrg, while the escrow list is read in both and in no scope at all. Later
// steps of a test build on rows that earlier ones stored, so their order matters.
class JobsTest : public testing::QueryTest {};

TEST_F(JobsTest, JobRunsCountStartsAndKeepTheLastCleanFinish) {
  auto run = [&](const testing::QueryFunc& fn) {
    Status st = InInstance(fn);
    EXPECT_TRUE(st) << ErrText(st);
  };
  // Finds one job in the full list. A missing job yields a default JobRun with runs 0, which the
  // checks on the first start would catch.
  auto row = [&](const std::string& name) {
    JobRun out;
    run([&](DBTX& tx) -> Status {
      for (const JobRun& r : KORVEL_TRY(ListJobRuns(ctx, tx)))
        if (r.name == name) out = r;
      return Ok();
    });
    return out;
  };
  run([&](DBTX& tx) { return JobStart(ctx, tx, "reaper"); });
  JobRun first = row("reaper");
  EXPECT_EQ(first.runs, 1);
  EXPECT_TRUE(first.last_start.has_value());
  EXPECT_EQ(first.last_ok, std::nullopt);
  EXPECT_EQ(first.last_error, std::nullopt);

  run([&](DBTX& tx) { return JobDone(ctx, tx, {"reaper", "boom"}); });
  JobRun failed = row("reaper");
  EXPECT_EQ(failed.last_error, "boom");
  EXPECT_EQ(failed.last_ok, std::nullopt);

  // Start and finish share one transaction so that both now() calls give the same instant; split
  // over two calls, the equality check below would fail.
  run([&](DBTX& tx) -> Status {
    KORVEL_TRY(JobStart(ctx, tx, "reaper"));
    return JobDone(ctx, tx, {"reaper", ""});
  });
  JobRun clean = row("reaper");
  EXPECT_EQ(clean.runs, 2);
  ASSERT_TRUE(clean.last_ok.has_value());
  // Stamped with the transaction's time, which the second start shares.
  EXPECT_EQ(clean.last_ok, clean.last_start);
  EXPECT_EQ(clean.last_error, std::nullopt);

  // The UPDATE matches no row here, which is still a success to the helper. "alarm" starts after
  // "reaper" but is listed first, as the order is by name.
  run([&](DBTX& tx) { return JobDone(ctx, tx, {"bug-watch", "x"}); });
  run([&](DBTX& tx) { return JobStart(ctx, tx, "alarm"); });
  std::vector<std::string> names;
  run([&](DBTX& tx) -> Status {
    for (const JobRun& r : KORVEL_TRY(ListJobRuns(ctx, tx))) names.push_back(r.name);
    return Ok();
  });
  // A finish without a start writes no row.
  EXPECT_EQ(names, (std::vector<std::string>{"alarm", "reaper"}));
}

TEST_F(JobsTest, ReapPlans) {
  std::string org = NewOrg();
  // An empty sqlstate means the insert must succeed. 23505 is a unique violation, here the second
  // run_1, and 23514 a check violation, here the state "done".
  struct Insert {
    const char* name;
    InsertReapPlanParams p;
    const char* sqlstate;
  } inserts[] = {
      {"planned", {ParsedOrg(org), "run_1", {R"({"devices":[]})"}, "planned"}, ""},
      {"paused", {ParsedOrg(org), "run_2", {"{}"}, "paused"}, ""},
      {"run id stored already", {ParsedOrg(org), "run_1", {"{}"}, "planned"}, "23505"},
      {"unknown state", {ParsedOrg(org), "run_3", {"{}"}, "done"}, "23514"},
  };
  // Each insert gets its own scope call, because PostgreSQL refuses further statements in a
  // transaction after one has failed.
  for (const Insert& i : inserts) {
    Status st = InOrg(org, [&](DBTX& tx) { return InsertReapPlan(ctx, tx, i.p); });
    EXPECT_EQ(SqlState(st), i.sqlstate) << i.name << ": " << ErrText(st);
  }
  // Backdating run_1 fixes the newest-first order as run_2, run_1, however close together the
  // inserts were.
  Sql("UPDATE reap_plans SET created_at = '2020-01-01' WHERE run_id = 'run_1'");
  ReapPlan plan;
  // A Result must hold something from the start; the lambda replaces this placeholder error.
  Result<ReapPlan> unknown = Fail("");
  std::vector<ReapPlan> none, one, all;
  ASSERT_TRUE(InOrg(org, [&](DBTX& tx) -> Status {
    KORVEL_TRY(SetReapPlanState(ctx, tx, {ParsedOrg(org), "run_1", "applied"}));
    plan = KORVEL_TRY(GetReapPlan(ctx, tx, {ParsedOrg(org), "run_1"}));
    // Kept as a Result, without KORVEL_TRY, so that the expected kErrNoRows doesn't end the lambda
    // before the lists are read.
    unknown = GetReapPlan(ctx, tx, {ParsedOrg(org), "run_9"});
    none = KORVEL_TRY(ListReapPlans(ctx, tx, {ParsedOrg(org), 0}));
    one = KORVEL_TRY(ListReapPlans(ctx, tx, {ParsedOrg(org), 1}));
    all = KORVEL_TRY(ListReapPlans(ctx, tx, {ParsedOrg(org), 10}));
    return Ok();
  }));
  EXPECT_EQ(plan.state, "applied");
  // The space after the colon was not in the inserted text: the database prints the stored JSON in
  // its own form, so the comparison is with that.
  EXPECT_EQ(plan.plan.text, R"({"devices": []})");
  EXPECT_TRUE(!unknown && Is(unknown.error(), kErrNoRows)) << ErrText(unknown);
  EXPECT_TRUE(none.empty());
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].run_id, "run_2");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].run_id, "run_1");
}

TEST_F(JobsTest, EscrowRefsFollowTheTransactionsScope) {
  std::string a = NewOrg(), b = NewOrg();
  // Two keys belong to org a, one to org b and one, with a NULL org_id, to the instance, so each
  // scope has rows it must not see.
  Sql(fmt::format(
      "INSERT INTO signer_keys (ref, org_id, class, backend, public, sealed, escrow_ref) VALUES "
      "('sk_a', '{0}', 'ca', 'envelope', '\\x01', '\\x02', 'escrow:a'),"
      "('sk_a2', '{0}', 'anchor', 'envelope', '\\x01', '\\x02', 'escrow:a2'),"
      "('sk_b', '{1}', 'ca', 'envelope', '\\x01', '\\x02', 'escrow:b'),"
      "('sk_i', NULL, 'controller', 'envelope', '\\x03', '\\x04', 'escrow:i')",
      a, b));
  // Takes the scope as a function, so that the very same query runs under all three and only the
  // scope can change the result.
  auto refs = [&](const std::function<Status(const testing::QueryFunc&)>& runner) {
    std::vector<ListEscrowRefsRow> out;
    Status st = runner([&](DBTX& tx) -> Status {
      out = KORVEL_TRY(ListEscrowRefs(ctx, tx));
      return Ok();
    });
    EXPECT_TRUE(st) << ErrText(st);
    return out;
  };
  auto in_a = refs([&](const testing::QueryFunc& fn) { return InOrg(a, fn); });
  auto instance = refs([&](const testing::QueryFunc& fn) { return InInstance(fn); });
  auto unscoped = refs([&](const testing::QueryFunc& fn) { return Unscoped(fn); });
  // Neither sk_b nor sk_i may show up here, though the query has no org filter.
  EXPECT_EQ(in_a, (std::vector<ListEscrowRefsRow>{{"sk_a", a, "ca", "escrow:a"},
                                                  {"sk_a2", a, "anchor", "escrow:a2"}}));
  // The instance scope is no superset of the orgs: it sees just the key whose org_id is NULL.
  EXPECT_EQ(instance,
            (std::vector<ListEscrowRefsRow>{{"sk_i", std::nullopt, "controller", "escrow:i"}}));
  EXPECT_TRUE(unscoped.empty());
}

}  // namespace
}  // namespace korvel::store::db
