/*
 * Keeps the time of each queue's last segment and turns those times into gate settings. Saw and
 * Calm write one queue's time, then Refresh counts the busy queues under the lock and sets every
 * gate from that count, so news of one queue can open or close another's.
 */
#include "dadaze/engine/spare_readers.h"

namespace korvel::dadaze::engine {

void SpareReaders::Reset(size_t n, size_t cores) {
  cores_ = cores;
  queues_.clear();
  for (size_t i = 0; i < n; ++i) queues_.push_back(std::make_unique<Queue>());
}

void SpareReaders::Saw(size_t q, int64_t now) {
  if (q >= queues_.size()) return;
  std::atomic<int64_t>& last = queues_[q]->last;
  // Once a tick of the clock at most: a busy queue reads a segment every
  // few tens of microseconds.
  if (last.load(std::memory_order_relaxed) == now) return;
  last.store(now, std::memory_order_relaxed);
  Refresh(now);
}

void SpareReaders::Calm(size_t q, int64_t now) {
  if (q >= queues_.size()) return;
  queues_[q]->last.store(0, std::memory_order_relaxed);
  Refresh(now);
}

void SpareReaders::Refresh(int64_t now) {
  MutexLock l(mu_);
  const auto busy = [now](const Queue& q) {
    const int64_t last = q.last.load(std::memory_order_relaxed);
    return last != 0 && now - last <= kStaleNs;
  };
  size_t n = 0;
  for (const auto& q : queues_) n += busy(*q) ? 1 : 0;
  // On four cores one busy queue needs 1 * 3 <= 4 and opens; a second makes 6 > 4 and closes both.
  const bool room = cores_ == 0 || n * kCoresPerBusyQueue <= cores_;
  for (const auto& q : queues_) q->gate.Set(room && busy(*q));
}

void SpareReaders::End() {
  for (const auto& q : queues_) q->gate.End();
}

}  // namespace korvel::dadaze::engine
