#include "release/alarms.h"

namespace korvel::release {

namespace {
constexpr auto kRepeat = std::chrono::hours(1);
}

bool AlarmMemory::Take(const std::string& key, Time now) {
  std::lock_guard lock(mu_);
  if (auto it = last_.find(key); it != last_.end() && now - it->second < kRepeat) return false;
  std::erase_if(last_, [&](const auto& kv) { return now - kv.second >= kRepeat; });
  last_[key] = now;
  return true;
}

void AlarmMemory::Forget(const std::string& key) {
  std::lock_guard lock(mu_);
  last_.erase(key);
}

size_t AlarmMemory::size() const {
  std::lock_guard lock(mu_);
  return last_.size();
}

}  // namespace korvel::release
