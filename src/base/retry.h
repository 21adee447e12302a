// Retrying an operation with back-off. A Backoff is a caller's schedule of
// waits (its own numbers); a Retry steps through it for one operation,
// waiting with a Sleeper (the context's sleep unless a test gives its own),
// so that a cancelled context or a deadline ends a wait at once instead of
// being slept through. A Retry is used by one thread; a Backoff is a plain
// value.
#pragma once

#include <chrono>

#include "base/context.h"
#include "base/error.h"
#include "base/sleeper.h"

namespace korvel {

// The waits between attempts: `first` before the second attempt, each later
// one `factor` times the one before, none longer than `max`.
struct Backoff {
  std::chrono::nanoseconds first{0};
  int factor = 2;
  std::chrono::nanoseconds max = std::chrono::nanoseconds::max();

  // The wait before retry n (1: the second attempt); saturates at max.
  std::chrono::nanoseconds Wait(int n) const;
};

class Retry {
 public:
  // `attempts` in all, the first included; 0 for no limit. The waits are
  // sleep's (SleepFor by default).
  Retry(const Context& ctx, Backoff schedule, int attempts, Sleeper sleep = {});

  // Called after an attempt that is to be tried again: false when the
  // attempts are spent; else waits the schedule's next wait and answers
  // true, or the context's error when it is done before or during the wait
  // (no further attempt is then made).
  Result<bool> Next();
  // The attempt that ran last, from 1.
  int Attempt() const { return attempt_; }

 private:
  Context ctx_;
  Backoff schedule_;
  int attempts_;
  Sleeper sleep_;
  int attempt_ = 1;
};

}  // namespace korvel
