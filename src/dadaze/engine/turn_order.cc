#include "dadaze/engine/turn_order.h"

#include "dadaze/engine/trace.h"

namespace korvel::dadaze::engine {

void TurnOrder::Await(uint64_t t) {
  if (turn_.load(std::memory_order_acquire) == t) return;
  trace::Mark(trace::Stage::kTurnWaited);
  MutexLock l(mu_);
  ++waiters_;
  while (turn_.load(std::memory_order_relaxed) != t) cv_[t % kSlots].Wait(mu_);
  --waiters_;
}

void TurnOrder::HandOn(uint64_t t) {
  bool waiting = false;
  {
    MutexLock l(mu_);
    turn_.store(t + 1, std::memory_order_release);
    waiting = waiters_ > 0;
  }
  // Every waiter of the slot: two tickets may share it when many are out.
  if (waiting) cv_[(t + 1) % kSlots].NotifyAll();
}

void TurnOrder::Reset() {
  MutexLock l(mu_);
  next_.store(0, std::memory_order_relaxed);
  turn_.store(0, std::memory_order_release);
}

}  // namespace korvel::dadaze::engine
