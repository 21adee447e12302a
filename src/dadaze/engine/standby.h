// Where further readers stand by while one reader keeps up: the reader that
// sees the load sets the gate busy (waking those standing by) or calm; a
// further reader waits at it while calm. Each further reader costs
// wake-ups, so they run only while a busy source needs them.
#pragma once

#include <atomic>

#include "base/mutex.h"

namespace korvel::dadaze::engine {

class StandBy {
 public:
  StandBy() = default;
  StandBy(const StandBy&) = delete;
  StandBy& operator=(const StandBy&) = delete;

  // Busy as last set; any thread, without the lock.
  bool Busy() const { return seen_.load(std::memory_order_relaxed); }
  // Sets it busy or calm; takes the lock only when that changes it.
  void Set(bool busy) {
    if (seen_.load(std::memory_order_relaxed) == busy) return;
    {
      MutexLock l(mu_);
      busy_ = busy;
      seen_.store(busy, std::memory_order_relaxed);
    }
    if (busy) cv_.NotifyAll();
  }
  // Waits while it is calm: true once busy, false once ended.
  bool Await() {
    MutexLock l(mu_);
    while (!busy_ && !ended_) cv_.Wait(mu_);
    return !ended_;
  }
  // Lets every reader standing by go, for good (until Reset).
  void End() {
    {
      MutexLock l(mu_);
      ended_ = true;
    }
    cv_.NotifyAll();
  }
  // Calm and not ended, while no reader waits.
  void Reset() {
    MutexLock l(mu_);
    busy_ = ended_ = false;
    seen_.store(false, std::memory_order_relaxed);
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool busy_ GUARDED_BY(mu_) = false;
  bool ended_ GUARDED_BY(mu_) = false;
  std::atomic<bool> seen_{false};  // busy_ as last set
};

}  // namespace korvel::dadaze::engine
