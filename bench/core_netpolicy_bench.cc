// What the listed check costs every write that names tags: RequireListed of
// five names (four listed rows and one built-in tag) against an org listing
// 500 rows (the key-share lock of the named rows, the whole list, the
// checks), in its own org transaction, next to an org transaction of one
// bare ListGroupRows of the same list. Needs KORVEL_TEST_PG.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "core/core.h"
#include "core/netpolicy/groups.h"
#include "core_bench_db.h"
#include "store/db/groups.h"
#include "store/store.h"

namespace korvel::core {
namespace {

namespace db = store::db;
constexpr int kRows = 500;

struct Env {
  Core core;
  std::string org = "org_bench";
  std::vector<std::string> names;
  std::string error;
};

Status Seed(Env& e, const std::string& admin_url) {
  std::string sql = bench::ActiveOrgSQL(e.org, "bench", "fd00:1::/48") +
                    fmt::format(
                        "INSERT INTO groups (org_id, name, created_by) "
                        "SELECT '{0}', 'tag-' || lpad(i::text, 3, '0'), 'operator:local' "
                        "FROM generate_series(1, {1}) i;",
                        e.org, kRows);
  e.names = {"tag-017", "tag-250", "tag-499", "tag-123", "relay"};
  return bench::Sql(admin_url, sql);
}

Env& Shared() {
  return bench::SharedEnv<Env>(
      [](Env& e, const store::testing::TestDatabase& d) { return Seed(e, d.admin_url); });
}

void BM_RequireListedFive(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  const Context& ctx = Context::Background();
  for (auto _ : state) {
    Status st = e.core.DB->InOrg(
        ctx, e.org, [&](store::Tx& tx) { return RequireListed(ctx, tx, "device.set", e.names); });
    if (!st) return state.SkipWithError(st.error().text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BareListGroupRows(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  const Context& ctx = Context::Background();
  for (auto _ : state) {
    Status st = e.core.DB->InOrg(ctx, e.org, [&](store::Tx& tx) -> Status {
      auto rows = db::ListGroupRows(ctx, tx, tx.Org());
      if (!rows) return Fail(rows.error());
      if (rows->size() != kRows) return Fail("the org's list isn't the seeded one");
      return Ok();
    });
    if (!st) return state.SkipWithError(st.error().text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_RequireListedFive)->UseRealTime();
BENCHMARK(BM_BareListGroupRows)->UseRealTime();

}  // namespace
}  // namespace korvel::core
