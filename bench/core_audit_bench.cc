// What the audit chain costs. Audited writes: one org setting upserted
// through its store query, with and without an Audit line in the same
// transaction, from 1 thread in one org, 8 threads in one org (their lines
// serialise on the org's audit lock) and 8 threads over 8 orgs. Each thread
// writes its own key, so the plain write never waits on another's row.
// VerifyAudit over a chain of 100,000 lines next to bare SHA-256 over the
// same hash input bytes. Needs KORVEL_TEST_PG.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "auditexport/hash.h"
#include "base/sha256.h"
#include "base/test_ids.h"
#include "core/core.h"
#include "core/service/audit.h"
#include "core_bench_db.h"
#include "store/conn.h"
#include "store/db/audit.h"
#include "store/db/orgs.h"
#include "store/store.h"
#include "store/testing/fixture.h"

namespace korvel::core {
namespace {

constexpr int kOrgs = 8;
constexpr int kChainLines = 100'000;

struct Env {
  Core core;
  std::vector<std::string> orgs;  // kOrgs orgs for the writes
  std::string chain_org;          // the org of the long chain, made on first use
  std::string admin_url;
  std::string error;
};

using bench::Sql;

std::string NewOrg(Env& e, int n) {
  std::string id = fmt::format("org_bench{}", n);
  Status st = Sql(e.admin_url,
                  fmt::format("INSERT INTO org_handles (org_id, handle) VALUES ('{0}', 'b{1}');"
                              "INSERT INTO orgs (id, handle, display_name, v6_prefix) VALUES "
                              "('{0}', 'b{1}', 'Bench {1}', 'fd00:b{1:x}::/48');"
                              "INSERT INTO generations (org_id) VALUES ('{0}')",
                              id, n));
  if (!st) e.error = st.error().text();
  return id;
}

Env& Shared() {
  return bench::SharedEnv<Env>([](Env& e, const store::testing::TestDatabase& d) -> Status {
    e.admin_url = d.admin_url;
    for (int i = 0; i < kOrgs; ++i) e.orgs.push_back(NewOrg(e, i));
    return Ok();
  });
}

// One setting upsert, with its audit line when `audited`.
Status SettingWrite(Env& env, const std::string& org, const std::string& key, int64_t n,
                    bool audited) {
  const Context ctx = Context::Background();
  return env.core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    std::string value = std::to_string(n);
    KORVEL_TRY(
        store::db::SetOrgSetting(ctx, tx, {.org_id = tx.Org(), .key = key, .value = {value}}));
    if (audited)
      AuditJSON(ctx, tx, "user:usr_bench", "org.set", key,
                fmt::format(R"({{"key":"{}","value":{}}})", key, value));
    return Ok();
  });
}

// Args: audited (0/1), orgs the threads spread over (1 or 8).
void BM_SettingWrite(benchmark::State& state) {
  Env& env = Shared();
  if (!env.error.empty()) return state.SkipWithError(env.error.c_str());
  const bool audited = state.range(0) != 0;
  const int orgs = static_cast<int>(state.range(1));
  const std::string& org = env.orgs[state.thread_index() % orgs];
  const std::string key = fmt::format("bench_{}", state.thread_index());
  int64_t n = 0;
  for (auto _ : state) {
    Status st = SettingWrite(env, org, key, ++n, audited);
    if (!st) return state.SkipWithError(st.error().text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SettingWrite)
    ->ArgNames({"audit", "orgs"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Threads(1)
    ->UseRealTime();
BENCHMARK(BM_SettingWrite)
    ->ArgNames({"audit", "orgs"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 8})
    ->Args({1, 8})
    ->Threads(8)
    ->UseRealTime();

// The long chain, written once: 100 transactions of 1,000 lines.
const std::string& ChainOrg(Env& env) {
  if (!env.chain_org.empty() || !env.error.empty()) return env.chain_org;
  std::string org = NewOrg(env, 100);
  const Context ctx = Context::Background();
  for (int t = 0; t < kChainLines / 1000 && env.error.empty(); ++t) {
    Status st = env.core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      for (int i = 0; i < 1000; ++i)
        AuditJSON(ctx, tx, "user:usr_bench", "org.set", "key",
                  fmt::format(R"({{"key":"theme","value":{},"via":"bench"}})", t * 1000 + i));
      return Ok();
    });
    if (!st) env.error = st.error().text();
  }
  env.chain_org = org;
  return env.chain_org;
}

void BM_VerifyAudit(benchmark::State& state) {
  Env& env = Shared();
  const std::string& org = ChainOrg(env);
  if (!env.error.empty()) return state.SkipWithError(env.error.c_str());
  const OrgID id = ParsedOrg(org);
  for (auto _ : state) {
    auto n = VerifyAudit(env.core, Context::Background(), id);
    if (!n || *n != kChainLines)
      return state.SkipWithError(n ? "short chain" : n.error().text().c_str());
  }
  state.SetItemsProcessed(state.iterations() * kChainLines);
}
BENCHMARK(BM_VerifyAudit)->Unit(benchmark::kMillisecond)->UseRealTime();

// SHA-256 alone over the chain's hash inputs (the seven length-prefixed
// fields of every line), read once beforehand.
void BM_Sha256SameBytes(benchmark::State& state) {
  Env& env = Shared();
  const std::string& org = ChainOrg(env);
  if (!env.error.empty()) return state.SkipWithError(env.error.c_str());
  std::vector<std::string> inputs;
  const Context ctx = Context::Background();
  Status st = env.core.DB->Snapshot(ctx, org, [&](store::Tx& tx) -> Status {
    int64_t last = 0;
    Bytes prev;
    for (;;) {
      auto page =
          KORVEL_TRY(store::db::ListAudit(ctx, tx, {.org_id = org, .id = last, .limit = 1000}));
      if (page.empty()) return Ok();
      for (const auto& l : page) {
        LengthPrefixed in(AsText(prev));
        in.Add(org).Add(FormatRFC3339Nano(l.ts)).Add(l.actor).Add(l.verb).Add(l.subject);
        in.Add(l.detail.text);
        inputs.push_back(in.bytes());
        prev = l.hash;
        last = l.id;
      }
    }
  });
  if (!st) return state.SkipWithError(st.error().text().c_str());
  size_t bytes = 0;
  for (const auto& s : inputs) bytes += s.size();
  for (auto _ : state) {
    for (const auto& s : inputs) benchmark::DoNotOptimize(Sha256(s));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(inputs.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Sha256SameBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace korvel::core
