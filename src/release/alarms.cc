/*
 * Holds back repeats of an alarm by remembering when its key was last let through.
 */
#include "release/alarms.h"

#include "base/mutex.h"

namespace korvel::release {

namespace {
constexpr auto kRepeat = std::chrono::hours(1);
}

bool AlarmMemory::Take(const std::string& key, Time now) {
  MutexLock lock(mu_);
  // A refused call leaves the stored time alone, so an alarm tried every minute still gets through
  // an hour after its last raise.
  if (auto it = last_.find(key); it != last_.end() && now - it->second < kRepeat) return false;
  std::erase_if(last_, [&](const auto& kv) { return now - kv.second >= kRepeat; });
  last_[key] = now;
  return true;
}

void AlarmMemory::Forget(const std::string& key) {
  MutexLock lock(mu_);
  last_.erase(key);
}

size_t AlarmMemory::size() const {
  MutexLock lock(mu_);
  return last_.size();
}

}  // namespace korvel::release
