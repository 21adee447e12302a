// What the runners cost over a bare transaction on the same pool: an empty
// org transaction (BEGIN, the scope batch, COMMIT) and one that also takes
// the audit lock, against BEGIN; SELECT 1; COMMIT. Needs KORVEL_TEST_PG.

#include <benchmark/benchmark.h>

#include <optional>

#include "store/record.h"
#include "store/store.h"
#include "store/testing/fixture.h"
#include "store/testing/mini_schema.h"

namespace korvel::store {
namespace {

constexpr std::string_view kOrg = "org_bench";

// Exactly one side is meaningful: an empty store means setup failed and error says why, so each
// benchmark tests store before using it.
struct Env {
  std::optional<Store> store;
  std::string error;
};

// One database and one store for the whole run.
Env& Shared() {
  // Runs once, on the first call. A failed setup is kept too, so later benchmarks skip with the
  // same text instead of trying again. The Env is never deleted.
  static Env* env = [] {
    auto* e = new Env;
    if (testing::ServerUrl().empty()) {
      e->error = "KORVEL_TEST_PG is not set";
      return e;
    }
    Result<testing::TestDatabase> db = testing::NewDatabase(&testing::MiniSchema());
    if (!db) {
      e->error = db.error().text();
      return e;
    }
    Result<Store> s = Store::Open(Context::Background(), db->control_url);
    if (!s) {
      e->error = s.error().text();
      return e;
    }
    Context ctx = Context::Background();
    Status made = s->InOrg(Founding(ctx, kOrg), kOrg, [&](Tx& tx) {
      return ExecOnly(ctx, tx, "INSERT INTO orgs (id) VALUES ($1)", Args(tx.OrgText()));
    });
    if (!made) {
      e->error = made.error().text();
      return e;
    }
    // Assigned last, so a store is present only after the org row went in.
    e->store = std::move(*s);
    return e;
  }();
  return *env;
}

void BM_BareTransaction(benchmark::State& state) {
  Env& env = Shared();
  if (!env.store) return state.SkipWithError(env.error.c_str());
  Context ctx = Context::Background();
  for (auto _ : state) {
    // Acquiring inside the loop charges the pool checkout to every iteration. The && chain stops
    // at the first failure, so a failed acquire is never dereferenced.
    auto c = env.store->pool().Acquire(ctx);
    bool ok =
        c && (*c)->Exec(ctx, "BEGIN") && (*c)->Exec(ctx, "SELECT 1") && (*c)->Exec(ctx, "COMMIT");
    if (!ok) return state.SkipWithError("bare transaction failed");
  }
}
// Wall time, because the thread mostly waits on the server and CPU time would leave that out.
BENCHMARK(BM_BareTransaction)->UseRealTime();

void BM_EmptyOrgTransaction(benchmark::State& state) {
  Env& env = Shared();
  if (!env.store) return state.SkipWithError(env.error.c_str());
  Context ctx = Context::Background();
  for (auto _ : state) {
    // The callback sends nothing, whereas the bare transaction also pays for a SELECT 1.
    if (!env.store->InOrg(ctx, kOrg, [](Tx&) { return Ok(); }))
      return state.SkipWithError("org transaction failed");
  }
}
BENCHMARK(BM_EmptyOrgTransaction)->UseRealTime();

void BM_OrgTransactionWithLockAudit(benchmark::State& state) {
  Env& env = Shared();
  if (!env.store) return state.SkipWithError(env.error.c_str());
  Context ctx = Context::Background();
  for (auto _ : state) {
    // With one benchmark thread nothing here competes for the lock, so the gap to
    // BM_EmptyOrgTransaction is the uncontended price of LockAudit.
    if (!env.store->InOrg(ctx, kOrg, [&](Tx& tx) { return tx.LockAudit(ctx); }))
      return state.SkipWithError("org transaction with the audit lock failed");
  }
}
BENCHMARK(BM_OrgTransactionWithLockAudit)->UseRealTime();

}  // namespace
}  // namespace korvel::store
