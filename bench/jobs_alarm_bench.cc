// What the runner's alarm state costs next to the bare container it is
// built on: endPass over 10,000 open alarms of 100 orgs, of which the ending
// pass clears 1% (one per org), next to a walk of a bare locked std::map of
// the same keys and values that erases the same 100; and alertAs of one
// repeated key from 8 threads next to a locked lookup of that key in a bare
// map. The runner has no core and no sink, so a clear costs its log line
// (formatted, then discarded) and no audit write. Needs no database.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/ids.h"
#include "base/log.h"
#include "core/core.h"
#include "jobs/runner.h"
#include "jobs/state.h"

namespace korvel::jobs {
namespace {

constexpr int kOrgs = 100;
constexpr int kPerOrg = 100;                         // 10,000 open alarms
constexpr std::string_view kJob = "convergence";     // its pass clears kind-0 alarms
constexpr std::string_view kOther = "stuck-detect";  // raised the other 99%

korvel::OrgID Org(int i) { return korvel::OrgID::Parse(fmt::format("org_bench{:04d}", i)).value(); }
std::string Kind(int k) { return fmt::format("bench-kind-{:02d}", k); }
std::string Subject(int i, int k) { return fmt::format("dev_{:04d}{:02d}", i, k); }

std::string Key(std::string_view org, std::string_view kind, std::string_view subject) {
  std::string k(org);
  k.push_back('\0');
  k.append(kind).push_back('\0');
  k.append(subject);
  return k;
}

void Discard(void*, std::string_view) {}

// Raises the cleared share (kind 0 of every org) in one pass of kJob that
// ends unclean, so they stay open with that pass's number.
void RaiseCleared(Runner& r, const Context& ctx) {
  auto [pc, p] = r.startPass(ctx, kJob);
  for (int i = 0; i < kOrgs; ++i) r.env().alertAs(pc, Org(i), Kind(0), Subject(i, 0), "drift");
  r.endPass(ctx, kJob, p.n, false);
}

void BM_EndPass(benchmark::State& state) {
  SetLogSink(Discard, nullptr);
  Context ctx = Context::Background();
  core::Core none;
  Runner r(none);
  {
    auto [pc, p] = r.startPass(ctx, kOther);
    for (int i = 0; i < kOrgs; ++i)
      for (int k = 1; k < kPerOrg; ++k)
        r.env().alertAs(pc, Org(i), Kind(k), Subject(i, k), "stuck");
    r.endPass(ctx, kOther, p.n, false);
  }
  for (auto _ : state) {
    state.PauseTiming();
    RaiseCleared(r, ctx);
    if (r.openAlarms() != kOrgs * kPerOrg) state.SkipWithError("the open alarms aren't 10,000");
    auto [pc, p] = r.startPass(ctx, kJob);
    state.ResumeTiming();
    r.endPass(ctx, kJob, p.n, true);
  }
  if (r.openAlarms() != kOrgs * (kPerOrg - 1)) state.SkipWithError("the pass didn't clear 100");
  SetLogSink(nullptr, nullptr);
}
BENCHMARK(BM_EndPass)->Unit(benchmark::kMicrosecond);

struct BareAlarms {
  std::mutex mu;
  std::map<std::string, OpenAlarm> open;
};

OpenAlarm Bare(int i, int k, std::string_view job, uint64_t pass) {
  return OpenAlarm{.org = Org(i),
                   .kind = Kind(k),
                   .subject = Subject(i, k),
                   .msg = "stuck",
                   .job = std::string(job),
                   .pass = pass};
}

// The same walk: under the lock, each alarm's job and pass compared, the
// matching ones moved out and erased.
void BM_EndPassBareMap(benchmark::State& state) {
  BareAlarms b;
  for (int i = 0; i < kOrgs; ++i)
    for (int k = 1; k < kPerOrg; ++k)
      b.open.emplace(Key(Org(i), Kind(k), Subject(i, k)), Bare(i, k, kOther, 1));
  std::vector<OpenAlarm> cleared;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kOrgs; ++i)
      b.open.emplace(Key(Org(i), Kind(0), Subject(i, 0)), Bare(i, 0, kJob, 2));
    cleared.clear();
    state.ResumeTiming();
    {
      std::lock_guard lk(b.mu);
      for (auto it = b.open.begin(); it != b.open.end();) {
        bool drop = it->second.job == kJob && it->second.pass < 3;
        if (drop) cleared.push_back(std::move(it->second));
        it = drop ? b.open.erase(it) : std::next(it);
      }
    }
    benchmark::DoNotOptimize(cleared.data());
  }
  if (cleared.size() != kOrgs) state.SkipWithError("the walk didn't clear 100");
}
BENCHMARK(BM_EndPassBareMap)->Unit(benchmark::kMicrosecond);

// One repeated key: after the first raise every call counts a repeat.
void BM_AlertAsRepeat(benchmark::State& state) {
  static Runner* r = new Runner(*new core::Core);
  static const std::optional<korvel::OrgID> org = Org(1);
  Context ctx = Context::Background();
  for (auto _ : state) r->env().alertAs(ctx, org, "bench-kind-01", "dev_000101", "stuck");
  if (state.thread_index() == 0 && r->openAlarms() != 1) state.SkipWithError("not one alarm");
}
BENCHMARK(BM_AlertAsRepeat)->Threads(8)->UseRealTime();

void BM_AlertAsBareMap(benchmark::State& state) {
  static BareAlarms* b = [] {
    auto* m = new BareAlarms;
    m->open.emplace(Key("org_bench0001", "bench-kind-01", "dev_000101"), Bare(1, 1, "", 0));
    return m;
  }();
  const std::string key = Key("org_bench0001", "bench-kind-01", "dev_000101");
  for (auto _ : state) {
    std::lock_guard lk(b->mu);
    auto it = b->open.find(key);
    ++it->second.repeats;
  }
}
BENCHMARK(BM_AlertAsBareMap)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace korvel::jobs
