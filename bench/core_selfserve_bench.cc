// What counting one self-serve sign-up costs: take on a table that holds
// 100,000 client address keys next to take on an empty table, in steady
// state (each take ages one key out and counts a new one, so the table
// keeps its size), and beside them the walk over every held key that a
// sweep without the newest-time order would make on each take.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/timefmt.h"
#include "core/core.h"
#include "core/entry/selfserve.h"

namespace korvel::core {
namespace {

constexpr int64_t kHeld = static_cast<int64_t>(kSelfServeMaxKeys);

// 2 * kHeld distinct keys, so a new key is never one still held.
const std::vector<std::string>& Keys() {
  static const auto* keys = [] {
    auto* v = new std::vector<std::string>;
    for (int64_t i = 0; i < 2 * kHeld; ++i)
      v->push_back(fmt::format("10.{}.{}.{}", i >> 16, (i >> 8) & 0xff, i & 0xff));
    return v;
  }();
  return *keys;
}

// held keys, one each, spread over the last 24 hours; each iteration moves
// the clock on by one spacing, so the oldest key ages out as a new one comes.
void BM_Take(benchmark::State& state) {
  const int64_t held = state.range(0);
  const std::vector<std::string>& keys = Keys();
  const Duration step = held > 0 ? kSelfServeWindow / held : kSelfServeWindow;
  selfServeIPs ips;
  Time now = *ParseRFC3339("2026-03-01T00:00:00Z");
  for (int64_t i = 0; i < held; ++i) {
    if (!ips.Take(keys[i], now, 3)) state.SkipWithError("the table didn't fill");
    now += std::chrono::duration_cast<std::chrono::microseconds>(step);
  }
  int64_t next = held;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ips.Take(keys[next % (2 * kHeld)], now, 3));
    ++next;
    now += std::chrono::duration_cast<std::chrono::microseconds>(step) +
           (held == 0 ? std::chrono::microseconds(1) : std::chrono::microseconds(0));
  }
  state.counters["keys"] = static_cast<double>(ips.Sizes().first);
}
BENCHMARK(BM_Take)->Arg(0)->Arg(kHeld);

// One pass over every held key testing its newest time, as an unordered
// sweep makes on each take.
void BM_WholeTableSweep(benchmark::State& state) {
  // The table's shape after one take of each key: key -> its sign-up times.
  std::map<std::string, std::vector<Time>> seen;
  Time now = *ParseRFC3339("2026-03-01T00:00:00Z");
  for (int64_t i = 0; i < kHeld; ++i) seen[Keys()[i]] = {now + std::chrono::seconds(i % 3600)};
  now += std::chrono::hours(2);
  for (auto _ : state) {
    int64_t old = 0;
    for (const auto& [key, times] : seen)
      if (times.empty() || now - times.back() >= kSelfServeWindow) ++old;
    benchmark::DoNotOptimize(old);
  }
}
BENCHMARK(BM_WholeTableSweep)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace korvel::core
