#include "control/channels.h"

#include <fmt/format.h>

#include "base/log.h"

namespace korvel::control {

bool FatalChannel::Send(Error err) {
  {
    std::lock_guard l(mu_);
    if (q_.size() < kCapacity) {
      q_.push_back(std::move(err));
      cv_.notify_all();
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
    std::lock_guard l(mu_);
    *canceled = true;
    cv_.notify_all();
  });
  std::optional<Error> got;
  {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !q_.empty() || *canceled; });
    if (!q_.empty()) {
      got = std::move(q_.front());
      q_.pop_front();
    }
  }
  ctx.Unsubscribe(sub);
  return got;
}

void KickChannel::Kick() {
  std::lock_guard l(mu_);
  pending_ = true;
  cv_.notify_all();
}

bool KickChannel::Take() {
  std::lock_guard l(mu_);
  bool was = pending_;
  pending_ = false;
  return was;
}

bool KickChannel::Wait(const Context& ctx, std::chrono::steady_clock::time_point until) {
  auto canceled = std::make_shared<bool>(false);
  uint64_t sub = ctx.OnCancel([this, canceled] {
    std::lock_guard l(mu_);
    *canceled = true;
    cv_.notify_all();
  });
  bool kicked = false;
  {
    std::unique_lock l(mu_);
    cv_.wait_until(l, until, [&] { return pending_ || *canceled; });
    kicked = pending_;
    pending_ = false;
  }
  ctx.Unsubscribe(sub);
  return kicked;
}

}  // namespace korvel::control
