// What the offline check of an audit export file costs: Verify over a file
// of 1,000,000 rows next to a bare SHA-256 over the same bytes, in the same
// run. Verify decodes each row, recomputes its chain hash and checks the
// chain's links, the manifest's ends and its checkpoints; the bare hash is
// the floor of any check that reads every byte once.

#include <benchmark/benchmark.h>

#include <string>

#include "auditexport/export.h"
#include "auditexport/test_chain.h"
#include "base/sha256.h"

namespace korvel::auditexport {
namespace {

constexpr int64_t kRows = 1'000'000;

// The file, made once: rows of one org's chain from its first row, with a
// checkpoint every 10,000 rows.
const std::string& File() {
  static const std::string file = [] {
    std::string out;
    out.reserve(static_cast<size_t>(kRows) * 340);
    Writer w(
        [&out](std::string_view b) -> Status {
          out += b;
          return Ok();
        },
        "org_bench", "", "2026-03-13T00:00:00Z");
    std::vector<Checkpoint> cps;
    testing::EachRow("org_bench", 1, kRows, "", [&](const Row& r) {
      if (r.id % 10'000 == 0) cps.push_back({.id = r.id, .hash = r.hash});
      (void)w.Add(r);
    });
    w.manifest().checkpoints = std::move(cps);
    if (!w.Close(Now())) return std::string();
    return out;
  }();
  return file;
}

void BM_Verify(benchmark::State& state) {
  const std::string& file = File();
  for (auto _ : state) {
    Result<Manifest> m = Verify(file);
    if (!m || m->rows != kRows) {
      state.SkipWithError(m ? "wrong row count" : m.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(file.size()));
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(kRows), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Verify)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_Sha256SameBytes(benchmark::State& state) {
  const std::string& file = File();
  for (auto _ : state) benchmark::DoNotOptimize(Sha256(file));
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(file.size()));
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(kRows), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Sha256SameBytes)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);

}  // namespace
}  // namespace korvel::auditexport
