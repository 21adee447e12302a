#include "core/config/caches.h"

#include <algorithm>

namespace korvel::core {

namespace {
// How long a reported home difference stays quiet.
constexpr auto kCompareEvery = std::chrono::hours(1);
}  // namespace

bool selfServeIPs::Take(const std::string& key, Time now, int64_t cap) {
  MutexLock l(mu_);
  // The sweep: byNewest_ orders the keys by their newest time, so it stops
  // at the first key still inside the window.
  while (!byNewest_.empty() && now - byNewest_.begin()->first >= kSelfServeWindow) {
    seen_.erase(byNewest_.begin()->second);
    byNewest_.erase(byNewest_.begin());
  }
  std::vector<Time> kept;
  auto it = seen_.find(key);
  if (it != seen_.end())
    for (Time t : it->second)
      if (now - t < kSelfServeWindow) kept.push_back(t);
  if (static_cast<int64_t>(kept.size()) >= cap) return false;
  if (kept.empty() && seen_.size() >= kSelfServeMaxKeys) return false;
  if (it != seen_.end()) byNewest_.erase({it->second.back(), key});
  kept.push_back(now);
  byNewest_.insert({now, key});
  seen_[key] = std::move(kept);
  return true;
}

size_t selfServeIPs::Times(const std::string& key) {
  MutexLock l(mu_);
  auto it = seen_.find(key);
  return it == seen_.end() ? 0 : it->second.size();
}

std::pair<size_t, size_t> selfServeIPs::Sizes() {
  MutexLock l(mu_);
  return {seen_.size(), byNewest_.size()};
}

bool homeShadowState::Report(const std::string& key, Time now) {
  MutexLock lock(mu_);
  auto [it, fresh] = compared_.try_emplace(key, now);
  if (!fresh) {
    if (now - it->second < kCompareEvery) return false;
    it->second = now;
  }
  // An entry an hour old would be reported again anyway: keeping it only
  // grows the map with every distinct difference.
  std::erase_if(compared_, [&](const auto& e) { return now - e.second >= kCompareEvery; });
  return true;
}

bool homeShadowState::Begin(const std::string& key) {
  MutexLock lock(mu_);
  return shadows_.insert(key).second;
}

void homeShadowState::End(const std::string& key) {
  MutexLock lock(mu_);
  shadows_.erase(key);
}

size_t homeShadowState::Reported() {
  MutexLock lock(mu_);
  return compared_.size();
}

size_t homeShadowState::Running() {
  MutexLock lock(mu_);
  return shadows_.size();
}

std::string homeOldClientsLast::Read(std::optional<std::string> fresh, std::string_view fallback) {
  MutexLock lock(mu_);
  if (fresh) {
    value_ = *fresh;
    return *std::move(fresh);
  }
  return value_ ? *value_ : std::string(fallback);
}

}  // namespace korvel::core
