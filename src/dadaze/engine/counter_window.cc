#include "dadaze/engine/counter_window.h"

#include "dadaze/engine/trace.h"

namespace korvel::dadaze::engine {

uint64_t CounterWindow::Open(uint64_t first, size_t count) {
  MutexLock l(mu_);
  if (tail_ - head_ == runs_.size()) Grow();
  runs_[tail_ % runs_.size()] = Run{.first = first};
  if (head_ == tail_) oldest_.store(first, std::memory_order_release);
  next_ = first + count;
  return tail_++;
}

void CounterWindow::Grow() {
  std::vector<Run> more(runs_.size() * 2);
  for (uint64_t s = head_; s < tail_; ++s) more[s % more.size()] = runs_[s % runs_.size()];
  runs_.swap(more);
}

bool CounterWindow::MayLeave(uint64_t first, uint64_t last) const {
  // The run is out, so the oldest lies at or before its first counter.
  const uint64_t oldest = oldest_.load(std::memory_order_acquire);
  return oldest == first || last - oldest < bound_;
}

void CounterWindow::Await(uint64_t first, uint64_t last) {
  if (MayLeave(first, last)) return;
  trace::Mark(trace::Stage::kTurnWaited);
  MutexLock l(mu_);
  ++waiters_;
  while (!MayLeave(first, last)) cv_.Wait(mu_);
  --waiters_;
}

void CounterWindow::Close(uint64_t slot) {
  bool moved = false, waiting = false;
  {
    MutexLock l(mu_);
    runs_[slot % runs_.size()].closed = true;
    while (head_ < tail_ && runs_[head_ % runs_.size()].closed) {
      ++head_;
      moved = true;
    }
    if (moved)
      oldest_.store(head_ < tail_ ? runs_[head_ % runs_.size()].first : next_,
                    std::memory_order_release);
    waiting = moved && waiters_ > 0;
  }
  if (waiting) cv_.NotifyAll();
}

}  // namespace korvel::dadaze::engine
