/*
 * Keeps lists of times per key in mutex-guarded maps: recording only appends, while asking about a
 * key first prunes its expired times and erases an emptied entry.
 */
#include "deviceapi/limiter.h"

#include <algorithm>

namespace korvel::deviceapi {

namespace limiter_detail {

// Keeps the times younger than `window` at now; true when any remain.
bool prune(std::vector<Time>& times, Time now, Duration window) {
  // A time exactly `window` old goes: with 10 minutes, one from 12:00 no longer counts at 12:10.
  std::erase_if(times, [&](Time t) { return now - t >= window; });
  return !times.empty();
}

}  // namespace limiter_detail

bool limiter::blocked(std::string_view addr, Time now) {
  MutexLock lock(mu);
  auto it = fails.find(addr);
  if (it == fails.end()) return false;
  if (!limiter_detail::prune(it->second, now, kRedeemWindow)) {
    fails.erase(it);
    return false;
  }
  // Nine remaining failures still pass; the tenth blocks.
  return it->second.size() > kRedeemFailsAllowed;
}

void limiter::fail(std::string_view addr, Time now) {
  MutexLock lock(mu);
  auto it = fails.find(addr);
  if (it == fails.end()) it = fails.emplace(std::string(addr), std::vector<Time>{}).first;
  it->second.push_back(now);
}

size_t windows::count(std::string_view key, Time now, Duration window) {
  MutexLock lock(mu);
  auto it = hits.find(key);
  if (it == hits.end()) return 0;
  // Pruning is permanent, so counting a key with a shorter window loses hits that a longer one
  // would still include.
  if (!limiter_detail::prune(it->second, now, window)) {
    hits.erase(it);
    return 0;
  }
  return it->second.size();
}

void windows::add(std::string_view key, Time t) {
  MutexLock lock(mu);
  auto it = hits.find(key);
  if (it == hits.end()) it = hits.emplace(std::string(key), std::vector<Time>{}).first;
  it->second.push_back(t);
}

}  // namespace korvel::deviceapi
