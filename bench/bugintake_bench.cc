// What a bug submit costs at control when 8 orgs send 43 KB reports at
// once: the re-scan, both fingerprints, the org's advisory lock, the three
// caps (the per-instance day row is one row all orgs update), the insert
// and the audit line, next to `Rescan` alone on 8 threads over the same
// report. The submit should keep at least half the re-scan's rate: what
// it adds is one short transaction per report.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "base/ids.h"
#include "bugreport/report.h"
#include "bugreport/rescan.h"
#include "core/bugs/intake.h"
#include "core_bench_db.h"
#include "redact/value.h"

namespace korvel::core {
namespace {

constexpr int kOrgs = 8;

// A report cut to its budget by log lines of the agent's usual kinds.
std::string bigReport() {
  redact::Array lines;
  for (int i = 0; i < 2000; ++i)
    lines.push_back(redact::Value("2024-05-01T14:00:" + std::to_string(10 + i % 50) +
                                  "Z INFO tunnel: handshake with peer " + std::to_string(i) +
                                  " ok rtt=" + std::to_string(i % 90) + "ms path=direct"));
  redact::Array logs{redact::Object{{"name", "agent.log"}, {"lines", lines}}};
  bugreport::Draft d;
  d.title = "Tunnel drops after sleep";
  d.what_happened = "The tunnel dropped after the laptop woke up.";
  d.error_code = "E_TUNNEL_HANDSHAKE_TIMEOUT";
  auto r = bugreport::Build(
      {d, {}, "linux/amd64", redact::Value(redact::Object{{"logs", logs}}), Time{}, {}, {}});
  return r ? *r->Sealed() : "";
}

struct Env {
  Core core;
  std::string error;
  std::string report;
  std::vector<OrgID> orgs;
  std::vector<PersonID> users;  // one per thread
  std::optional<KeyID> device;
};

Env& env() {
  return bench::SharedEnv<Env>([](Env& e, const store::testing::TestDatabase& d) -> Status {
    e.report = bigReport();
    if (e.report.size() < 40000) return Fail("the report came out too small");
    e.core.Bugs = {.SubmitEnabled = true,
                   .PerUserPerDay = int64_t{1} << 40,
                   .PerOrgPerDay = int64_t{1} << 40,
                   .PerDay = 2'000'000'000};
    std::string sql;
    for (int i = 0; i < kOrgs; ++i) {
      std::string id = "org_bench" + std::to_string(i);
      sql += bench::ActiveOrgSQL(id, "bench" + std::to_string(i),
                                 "fd00:" + std::to_string(10 + i) + "::/48");
      e.orgs.push_back(KORVEL_TRY(ids::Known<OrgID>("org id", id)));
      e.users.push_back(
          KORVEL_TRY(ids::Known<PersonID>("person id", fmt::format("usr_{:026d}", i + 1))));
    }
    e.device = KORVEL_TRY(ids::Known<KeyID>("key id", bench::Kid(1)));
    return bench::Sql(d.admin_url, sql);
  });
}

void BM_SubmitBug(benchmark::State& state) {
  Env& e = env();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  const OrgID& org = e.orgs[state.thread_index() % kOrgs];
  const PersonID& user = e.users[state.thread_index() % kOrgs];
  for (auto _ : state) {
    auto r = SubmitBug(e.core, Context{}, org, user, e.device, e.report, "user:" + user.Text());
    if (!r) return state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(r->submitted.id);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SubmitBug)->Threads(kOrgs)->UseRealTime();

void BM_Rescan(benchmark::State& state) {
  Env& e = env();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  for (auto _ : state) {
    auto r = bugreport::Rescan(e.report);
    if (!r) return state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(r->json);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Rescan)->Threads(kOrgs)->UseRealTime();

}  // namespace
}  // namespace korvel::core
