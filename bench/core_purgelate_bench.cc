// What the late purge costs per org: PurgeLate as the purge login over
// 1,000 tombstones that are due, each with a few rows in the tables of its
// phases, on a fresh database per iteration (the pass empties what it
// visits). Arg 0: purged a minute ago, so only the tombstone phase is due;
// arg 1: run 2192 days late, so all three phases run in the one pass.
// Items are orgs. Needs KORVEL_TEST_PG.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "core/org/orgpurgelate.h"
#include "store/conn.h"
#include "store/store.h"
#include "store/testing/fixture.h"

namespace korvel::core {
namespace {

constexpr int kTombstones = 1000;

// kTombstones deleted orgs purged a minute ago, each with two rows of the
// tombstone phase's tables and three of the 12-month phase's, an admin
// answer and a removed home person.
Status Seed(const std::string& admin_url) {
  const Context ctx = Context::Background();
  auto c = KORVEL_TRY(store::Conn::Connect(ctx, admin_url));
  return c->ExecSimple(
      ctx,
      fmt::format(
          "CREATE TEMP TABLE b AS SELECT i, 'org_b' || lpad(i::text, 5, '0') AS org "
          "FROM generate_series(1, {0}) i;"
          "INSERT INTO org_handles (org_id, handle) SELECT org, 'b' || i FROM b;"
          "INSERT INTO orgs (id, handle, display_name, v6_prefix, status) SELECT org, 'b' || i, "
          "'', ('fd00:' || to_hex(i) || '::/48')::cidr, 'deleted' FROM b;"
          "INSERT INTO org_deletions (id, org_id, class, started_by, prev_status, state, "
          "started_at, purge_after, purged_at) SELECT 'odl_b' || i, org, 'operator', "
          "'operator:local', 'active', 'deleted', now() - interval '15 days', now() - interval "
          "'1 day', now() - interval '1 minute' FROM b;"
          "INSERT INTO reap_plans (org_id, run_id, plan, state) SELECT org, 'run1', '{{}}', "
          "'applied' FROM b;"
          "INSERT INTO nat_allocations (org_id, prefix) SELECT org, ('fd15:' || to_hex(i) || "
          "'::/64')::cidr FROM b;"
          "INSERT INTO admin_idempotency (key, noun, verb, result) SELECT 'operator:local|' || "
          "org || '|h|c', 'org', 'show', '{{}}' FROM b;"
          "INSERT INTO users (id, display_name, ident, home_org, removed_at) SELECT 'usr_b' || i, "
          "'P', 'p' || i, org, now() FROM b;"
          "INSERT INTO signer_audit (org_id, op, key_ref, purpose, subject, request_id) SELECT "
          "org, 'IssueCert', 'sk', 'cert', 'dev', 'r' || n FROM b, generate_series(1, 2) n;"
          "INSERT INTO issued_certs_archive (fp, org_id, ca_id, subject_kind, host_pub, networks, "
          "not_before, not_after, issuance_path, state, pem) SELECT md5(org) || md5(org), org, "
          "'ca1', 'endpoint', '\\x01', '{{}}', now(), now() + interval '1 day', 'x', 'live', "
          "'pem' FROM b",
          kTombstones));
}

void BM_PurgeLate(benchmark::State& state) {
  if (store::testing::ServerUrl().empty()) return state.SkipWithError("KORVEL_TEST_PG is not set");
  const Context ctx = Context::Background();
  const bool late = state.range(0) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto db = store::testing::NewDatabase();
    if (!db) return state.SkipWithError(db.error().text().c_str());
    if (Status st = Seed(db->admin_url); !st) return state.SkipWithError(st.error().text().c_str());
    auto s = store::Store::Open(ctx, db->purge_url);
    if (!s) return state.SkipWithError(s.error().text().c_str());
    Time now = Now() + (late ? std::chrono::days(2192) : std::chrono::days(0));
    state.ResumeTiming();

    Answered<std::vector<LatePurge>> done = PurgeLate(ctx, *s, now);

    state.PauseTiming();
    s->Close();
    (void)store::testing::DropDatabase(*db);
    if (!done.err) return state.SkipWithError(done.err.error().text().c_str());
    if (done.answer.size() != static_cast<size_t>((late ? 3 : 1) * kTombstones))
      return state.SkipWithError("not every phase ran");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kTombstones);
}
BENCHMARK(BM_PurgeLate)
    ->ArgName("late")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace korvel::core
