// The gateway ruleset guard over a native document of 5,000 NAT rows, next
// to a bare count of its line ends: the least any pass over the bytes costs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "render/nft/guard.h"
#include "render/nft/ruleset.h"

namespace {

using namespace korvel;
using namespace korvel::render::nft;

const std::string& Document() {
  static const std::string kDoc = [] {
    std::vector<Mapping> nat;
    for (int i = 0; i < 5000; ++i) {
      const std::string host = std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
      Mapping m{"100.116." + host, "192.168." + host, {}};
      if (i % 2 == 0) m.ports = {443, 80, 8443};
      nat.push_back(std::move(m));
    }
    return *BuildKorvelRulesetEgress(*IPPrefix::Parse("100.64.0.0/10"), "eth1", nat, std::nullopt,
                                     "", {});
  }();
  return kDoc;
}

void BM_OwnTableOnly(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    Status st = OwnTableOnly(doc);
    if (!st) state.SkipWithError(st.error().text().c_str());
    benchmark::DoNotOptimize(st);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_OwnTableOnly);

void BM_LineEnds(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    benchmark::DoNotOptimize(doc.data());
    benchmark::DoNotOptimize(std::count(doc.begin(), doc.end(), '\n'));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_LineEnds);

}  // namespace
