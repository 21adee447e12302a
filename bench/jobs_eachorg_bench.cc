// What the runner's per-org walk costs over bare libpq: eachOrg over 1,000
// active orgs with a one-row read in each org's transaction, next to the
// same walk on one bare connection: the org list in an instance
// transaction, then per org BEGIN, set_config of the org scope, the read
// and COMMIT, one round trip each. Both are the control role. Needs
// KORVEL_TEST_PG.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <libpq-fe.h>

#include <memory>
#include <string>
#include <vector>

#include "core/core.h"
#include "core_bench_db.h"
#include "jobs/runner.h"
#include "store/store.h"
#include "store/value.h"

namespace korvel::jobs {
namespace {

constexpr int kOrgs = 1000;
constexpr const char* kRead = "SELECT display_name FROM orgs WHERE id = $1";

struct PgDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};

struct Env {
  core::Core core;
  std::string control_url;
  std::string error;
};

Env& Shared() {
  return core::bench::SharedEnv<Env>([](Env& e, const store::testing::TestDatabase& d) {
    std::string sql;
    for (int i = 0; i < kOrgs; ++i)
      sql += core::bench::ActiveOrgSQL(fmt::format("org_bench{:04d}", i),
                                       fmt::format("bench{:04d}", i),
                                       fmt::format("fd00:{:x}::/48", i + 1));
    e.control_url = d.control_url;
    return core::bench::Sql(d.admin_url, sql);
  });
}

void BM_EachOrg(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  Runner r(e.core);
  Context ctx = Context::Background();
  int64_t reads = 0;
  for (auto _ : state) {
    Status st = r.env().eachOrg(ctx, [&](store::Tx& tx, const OrgID&) -> Status {
      std::string name;
      KORVEL_TRY(tx.QueryRow(ctx, kRead, store::Args(tx.OrgText())).Scan(&name));
      ++reads;
      return Ok();
    });
    if (!st) return state.SkipWithError(st.error().text().c_str());
  }
  if (reads != kOrgs * static_cast<int64_t>(state.iterations()))
    state.SkipWithError("not one read per org");
  state.counters["orgs"] = kOrgs;
}
BENCHMARK(BM_EachOrg)->Unit(benchmark::kMillisecond);

// One statement on the bare connection; false (and the error kept) unless it
// gave want.
bool Run(PGconn* c, const char* sql, const std::string* param, ExecStatusType want,
         std::string* err, std::vector<std::string>* col0 = nullptr) {
  const char* values[1] = {param ? param->c_str() : nullptr};
  PGresult* res = PQexecParams(c, sql, param ? 1 : 0, nullptr, values, nullptr, nullptr, 0);
  bool ok = PQresultStatus(res) == want;
  if (!ok) *err = PQerrorMessage(c);
  if (ok && col0)
    for (int i = 0; i < PQntuples(res); ++i) col0->emplace_back(PQgetvalue(res, i, 0));
  if (ok && !col0 && want == PGRES_TUPLES_OK && PQntuples(res) != 1) {
    ok = false;
    *err = "not one row";
  }
  PQclear(res);
  return ok;
}

void BM_EachOrgBareLibpq(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  std::unique_ptr<PGconn, PgDeleter> c(PQconnectdb(e.control_url.c_str()));
  if (PQstatus(c.get()) != CONNECTION_OK) return state.SkipWithError(PQerrorMessage(c.get()));
  PGconn* pg = c.get();
  std::string err;
  std::vector<std::string> ids;
  int64_t reads = 0;
  for (auto _ : state) {
    ids.clear();
    bool ok =
        Run(pg, "BEGIN", nullptr, PGRES_COMMAND_OK, &err) &&
        Run(pg, "SELECT set_config('app.instance', 'on', true)", nullptr, PGRES_TUPLES_OK, &err) &&
        Run(pg, "SELECT org_id FROM org_handles ORDER BY coalesce(handle, ''), org_id", nullptr,
            PGRES_TUPLES_OK, &err, &ids) &&
        Run(pg, "COMMIT", nullptr, PGRES_COMMAND_OK, &err);
    for (size_t i = 0; ok && i < ids.size(); ++i) {
      ok = Run(pg, "BEGIN", nullptr, PGRES_COMMAND_OK, &err) &&
           Run(pg, "SELECT set_config('app.org_id', $1, true)", &ids[i], PGRES_TUPLES_OK, &err) &&
           Run(pg, kRead, &ids[i], PGRES_TUPLES_OK, &err) &&
           Run(pg, "COMMIT", nullptr, PGRES_COMMAND_OK, &err);
      reads += ok;
    }
    if (!ok) return state.SkipWithError(err.c_str());
  }
  if (reads != kOrgs * static_cast<int64_t>(state.iterations()))
    state.SkipWithError("not one read per org");
  state.counters["orgs"] = kOrgs;
}
BENCHMARK(BM_EachOrgBareLibpq)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvel::jobs
