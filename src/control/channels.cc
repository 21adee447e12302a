#include "control/channels.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/mutex.h"

namespace korvel::control {

bool FatalChannel::Send(Error err) {
  {
    MutexLock l(mu_);
    if (q_.size() < kCapacity) {
      q_.push_back(std::move(err));
      cv_.NotifyAll();
      return true;
    }
  }
  std::string line = fmt::format("korvel control: dropped a further fatal error: {}\n", err.text());
  if (log_)
    log_(line);
  else
    LogLine(line.substr(0, line.size() - 1));
  return false;
}

std::optional<Error> FatalChannel::Wait(const Context& ctx) {
  // This wait's own flag: a later wait with another context starts afresh.
  auto canceled = std::make_shared<bool>(false);
  uint64_t sub = ctx.OnCancel([this, canceled] {
    MutexLock l(mu_);
    *canceled = true;
    cv_.NotifyAll();
  });
  std::optional<Error> got;
  {
    MutexLock l(mu_);
    while (q_.empty() && !*canceled) cv_.Wait(mu_);
    if (!q_.empty()) {
      got = std::move(q_.front());
      q_.pop_front();
    }
  }
  ctx.Unsubscribe(sub);
  return got;
}

void KickChannel::Kick() {
  MutexLock l(mu_);
  pending_ = true;
  cv_.NotifyAll();
}

bool KickChannel::Take() {
  MutexLock l(mu_);
  bool was = pending_;
  pending_ = false;
  return was;
}

bool KickChannel::Wait(const Context& ctx, std::chrono::steady_clock::time_point until) {
  auto canceled = std::make_shared<bool>(false);
  uint64_t sub = ctx.OnCancel([this, canceled] {
    MutexLock l(mu_);
    *canceled = true;
    cv_.NotifyAll();
  });
  bool kicked = false;
  {
    MutexLock l(mu_);
    while (!pending_ && !*canceled && cv_.WaitUntil(mu_, until)) {
    }
    kicked = pending_;
    pending_ = false;
  }
  ctx.Unsubscribe(sub);
  return kicked;
}

}  // namespace korvel::control
