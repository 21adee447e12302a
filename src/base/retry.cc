#include "base/retry.h"

#include <algorithm>
#include <utility>

namespace korvel {

std::chrono::nanoseconds Backoff::Wait(int n) const {
  std::chrono::nanoseconds w = std::min(first, max);
  for (int i = 1; i < n && w < max; ++i) w = w > max / factor ? max : std::min(w * factor, max);
  return w;
}

Retry::Retry(const Context& ctx, Backoff schedule, int attempts, Sleeper sleep)
    : ctx_(ctx), schedule_(schedule), attempts_(attempts), sleep_(std::move(sleep)) {}

Result<bool> Retry::Next() {
  if (attempts_ > 0 && attempt_ >= attempts_) return false;
  // A context already done ends the wait at once: SleepFor answers its
  // error without waiting.
  KORVEL_TRY(sleep_.Sleep(ctx_, schedule_.Wait(attempt_)));
  ++attempt_;
  return true;
}

}  // namespace korvel
