#include "dadaze/engine/trace.h"

#ifdef KORVEL_ENGINE_TRACE
#include <time.h>

#include <array>
#include <atomic>
#include <memory>
#include <vector>

#include "base/mutex.h"

namespace korvel::dadaze::engine::trace {
namespace {

constexpr size_t kStamps = 1 << 14;

struct TraceRing {
  std::array<int64_t, kStamps> at{};
  std::array<Stage, kStamps> stage{};
  std::atomic<uint64_t> next{0};
  Mutex mu;  // the name only; the stamps are read after the path is quiet
  std::string name GUARDED_BY(mu) = "other";
  int id = 0;
};

struct TraceRings {
  Mutex mu;
  std::vector<TraceRing*> all GUARDED_BY(mu);  // never freed: a ring outlives its thread
};
TraceRings& AllRings() {
  static TraceRings* const r = new TraceRings;
  return *r;
}

TraceRing& MyRing() {
  thread_local TraceRing* r = [] {
    TraceRing* made = new TraceRing;
    TraceRings& rs = AllRings();
    MutexLock l(rs.mu);
    made->id = static_cast<int>(rs.all.size());
    rs.all.push_back(made);
    return made;
  }();
  return *r;
}

}  // namespace

void Mark(Stage s) {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  TraceRing& r = MyRing();
  const uint64_t i = r.next.load(std::memory_order_relaxed);
  r.at[i % kStamps] = int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
  r.stage[i % kStamps] = s;
  r.next.store(i + 1, std::memory_order_release);
}

void Name(const std::string& role) {
  TraceRing& r = MyRing();
  MutexLock l(r.mu);
  r.name = role;
}

std::string Dump() {
  std::string out;
  TraceRings& rs = AllRings();
  MutexLock l(rs.mu);
  for (TraceRing* r : rs.all) {
    const uint64_t end = r->next.exchange(0, std::memory_order_acquire);
    const uint64_t begin = end > kStamps ? end - kStamps : 0;
    MutexLock nl(r->mu);
    for (uint64_t i = begin; i < end; ++i)
      out += std::to_string(r->id) + " " + r->name + " " +
             std::to_string(static_cast<int>(r->stage[i % kStamps])) + " " +
             std::to_string(r->at[i % kStamps]) + "\n";
  }
  return out;
}

}  // namespace korvel::dadaze::engine::trace
#endif
