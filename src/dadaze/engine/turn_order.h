// Order kept among threads: a ticket is taken where the order is decided
// (a read of a socket or a device queue, a tunnel's counters), the work is
// done side by side, and what must follow the order (a send, a delivery)
// waits for its ticket's turn and hands the turn on. Every ticket taken
// must be handed on, used or not, or the later ones wait for ever.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/mutex.h"

namespace korvel::dadaze::engine {

class TurnOrder {
 public:
  TurnOrder() = default;
  TurnOrder(const TurnOrder&) = delete;
  TurnOrder& operator=(const TurnOrder&) = delete;

  // The next ticket. Where a ticket must follow something else's order (a
  // read, counters), the caller takes it under that thing's lock.
  uint64_t Take() { return next_.fetch_add(1, std::memory_order_relaxed); }
  // Whether t's turn has come; no wait.
  bool IsTurn(uint64_t t) const { return turn_.load(std::memory_order_acquire) == t; }
  // Waits for t's turn: at once, without a lock, when it has come.
  void Await(uint64_t t);
  // Ends t's turn (its holder's call): the next ticket's turn comes, and
  // its holder, if it waits, is woken (only it).
  void HandOn(uint64_t t);
  // Back to ticket 0, while no ticket is out.
  void Reset();
  // The ticket whose turn it is.
  uint64_t Turn() const { return turn_.load(std::memory_order_acquire); }

 private:
  // The holder of ticket t waits on slot t % kSlots: the tickets out at
  // once are mostly fewer than the slots, so a hand-on wakes only the next.
  static constexpr size_t kSlots = 8;
  std::atomic<uint64_t> next_{0};
  // Written under mu_, read without it where the reader's turn has come.
  std::atomic<uint64_t> turn_{0};
  Mutex mu_;
  std::array<CondVar, kSlots> cv_;
  int waiters_ GUARDED_BY(mu_) = 0;
};

}  // namespace korvel::dadaze::engine
