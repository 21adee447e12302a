// The counters of one tunnel's datagrams on their way out: taken in order,
// a run at a time, and sent in any order so long as none leaves further
// behind the highest one sent than the peer's replay window reaches. Runs
// of different flows (different device queues) then go out side by side,
// and wait for each other only when one falls that far behind.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/mutex.h"

namespace korvel::dadaze::engine {

class CounterWindow {
 public:
  // bound: how many counters a datagram may trail the highest one sent by,
  // at the most (below the peer's replay window, leaving it a margin).
  explicit CounterWindow(uint64_t bound) : bound_(bound) {}
  CounterWindow(const CounterWindow&) = delete;
  CounterWindow& operator=(const CounterWindow&) = delete;

  // Counters [first, first + count) are taken: each call's first follows
  // the last call's counters (the caller holds the lock the counters are
  // taken under). Its slot, to be closed, sent or not.
  uint64_t Open(uint64_t first, size_t count);
  // Whether the run [first, last] may leave now: every counter that is
  // still out lies within bound of last, or the run is the oldest out.
  bool MayLeave(uint64_t first, uint64_t last) const;
  // Waits until MayLeave(first, last).
  void Await(uint64_t first, uint64_t last);
  // The run of slot has left, or will never leave.
  void Close(uint64_t slot);
  // The oldest counter still out (the next to be taken when none is).
  uint64_t Oldest() const { return oldest_.load(std::memory_order_acquire); }

 private:
  struct Run {
    uint64_t first = 0;
    bool closed = false;
  };
  void Grow() REQUIRES(mu_);

  const uint64_t bound_;
  mutable Mutex mu_;
  CondVar cv_;
  // The runs out, oldest first, slot s at [s % size]; grows when full.
  std::vector<Run> runs_ GUARDED_BY(mu_) = std::vector<Run>(64);
  uint64_t head_ GUARDED_BY(mu_) = 0, tail_ GUARDED_BY(mu_) = 0;
  uint64_t next_ GUARDED_BY(mu_) = 1;  // the counter after the last taken
  // Written under mu_, read without it where the run may leave at once.
  std::atomic<uint64_t> oldest_{1};
  int waiters_ GUARDED_BY(mu_) = 0;
};

}  // namespace korvel::dadaze::engine
