// What reading the registry over its HTTP routes costs the registry tool:
// `korvel registry verify` (in process, its output thrown away) against the
// loopback registry holding 10,000 entries, one statement GET per entry,
// next to registry::Fold of the very same log in memory. The two share the
// fold; the difference is the paging and the 10,000 GETs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "base/encoding.h"
#include "cli/registry_cmd.h"
#include "core/registry/testing/registry_server.h"
#include "registry/fold.h"
#include "registry/testing/log.h"

namespace korvel::cli {
namespace {

constexpr int kEntries = 10'000;

struct Env {
  std::unique_ptr<core::testing::FakeRegistry> reg;
  registry::Input in;
  std::string root;
};

Env& Shared() {
  static Env* e = [] {
    auto* env = new Env();
    env->reg = std::make_unique<core::testing::FakeRegistry>();
    env->reg->Genesis(false);
    auto lock = env->reg->Lock();
    auto& log = env->reg->log;
    for (int i = 1; i < kEntries; ++i)
      log.Append(log.OrgStatement("org_" + std::to_string(i), "org-" + std::to_string(i)));
    env->in = log.In();
    env->root = B64UrlEncode(log.root->Public().Raw);
    return env;
  }();
  return *e;
}

void BM_RegistryVerifyOverHTTP(benchmark::State& state) {
  Env& e = Shared();
  std::FILE* null = std::fopen("/dev/null", "w");
  for (auto _ : state) {
    int code = runRegistry({"verify", "--url", e.reg->url, "--root", e.root}, null, null);
    if (code != 0) {
      state.SkipWithError("korvel registry verify failed");
      break;
    }
  }
  std::fclose(null);
  state.counters["entries"] = kEntries;
}
BENCHMARK(BM_RegistryVerifyOverHTTP)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FoldInMemory(benchmark::State& state) {
  Env& e = Shared();
  for (auto _ : state) {
    Result<registry::State> st = registry::Fold(e.in);
    if (!st) {
      state.SkipWithError(st.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(st->head);
  }
  state.counters["entries"] = kEntries;
}
BENCHMARK(BM_FoldInMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace korvel::cli
