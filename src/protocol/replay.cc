/*
 * Refuses a signed request whose timestamp or number shows it stale or already used, and hands a
 * sender its next number. CheckWindow and Counter::Accept compute their answer from their
 * arguments and the state given to them, while NonceCache and DeviceCounter change their own state
 * under a lock. Refusals carry the nonce, and counter refusals also the high-water mark, which a
 * sender can pass to DeviceCounter::ResumeFromHWM before taking another value.
 */
#include "protocol/replay.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "base/mutex.h"
#include "protocol/answers.h"

namespace korvel::protocol {
namespace {

constexpr int kSweepEvery = 1024;

Error ReplayRefusal(std::string reason, std::string_view nonce, std::optional<uint64_t> hwm) {
  ProtoError pe{std::string(kCodeReplay), std::move(reason), {}};
  pe.Resp.nonce = std::string(nonce);
  pe.Resp.hwm = hwm;
  return pe.AsError();
}

}  // namespace

Status CheckWindow(int64_t ts_ms, Time now, Duration window, std::string_view nonce) {
  const int64_t now_ms = UnixMilli(now);
  const int64_t window_ms = std::chrono::duration_cast<std::chrono::milliseconds>(window).count();
  // Compare in unsigned arithmetic so that an absurd ts cannot overflow.
  const uint64_t diff =
      ts_ms > now_ms ? uint64_t(ts_ms) - uint64_t(now_ms) : uint64_t(now_ms) - uint64_t(ts_ms);
  // A negative window fails here before the cast, which would otherwise turn it into a huge
  // allowance.
  if (window_ms >= 0 && diff <= uint64_t(window_ms)) return Ok();
  ProtoError pe{std::string(kCodeClockSkew), "", {}};
  pe.Resp.server_ts = now_ms;
  pe.Resp.nonce = std::string(nonce);
  return Fail(pe.AsError());
}

Status NonceCache::CheckAndAdd(std::string_view kid, std::string_view nonce, Time now) {
  std::string key;
  key.reserve(kid.size() + 1 + nonce.size());
  key.append(kid);
  // Without the separator, kid "a" with nonce "bc" and kid "ab" with nonce "c" would share one
  // entry.
  key.push_back('\0');
  key.append(nonce);
  MutexLock lock(mu_);
  if (++sweepN_ >= kSweepEvery) {
    sweepN_ = 0;
    std::erase_if(seen_, [&](const auto& e) { return now - e.second > ttl_; });
  }
  auto [it, inserted] = seen_.try_emplace(std::move(key), now);
  // An expired entry stays in the map until the next sweep, so its age decides, and a reuse
  // restarts its time.
  if (!inserted) {
    if (now - it->second <= ttl_) return Fail(ReplayRefusal("nonce seen", nonce, std::nullopt));
    it->second = now;
  }
  return Ok();
}

size_t NonceCache::Len() const {
  MutexLock lock(mu_);
  return seen_.size();
}

std::shared_ptr<NonceCache> NewNonceCache(Duration ttl) {
  return std::make_shared<NonceCache>(ttl);
}

Result<Counter> Counter::Accept(uint64_t ctr, std::string_view nonce) const {
  if (ctr >= kCounterLimit) return Fail(ReplayRefusal("counter at or above 2^62", nonce, hwm));
  if (ctr > hwm) {
    const uint64_t shift = ctr - hwm;
    // Shifting a 64-bit value by 64 or more is undefined, so such a jump starts a new bitmap. From
    // hwm 1 with bits 0b11, ctr 5 gives 0b110001.
    return Counter{ctr, shift >= 64 ? 1 : (bitmap << shift) | 1};
  }
  const uint64_t d = hwm - ctr;
  if (d > 63) return Fail(ReplayRefusal("counter below the window", nonce, hwm));
  if (bitmap & (uint64_t{1} << d)) return Fail(ReplayRefusal("counter already used", nonce, hwm));
  return Counter{hwm, bitmap | (uint64_t{1} << d)};
}

Result<uint64_t> DeviceCounter::Take() {
  MutexLock lock(mu_);
  if (!reserve_) return ++last_;
  // A failed reserve returns here, before last_ changes.
  uint64_t v = KORVEL_TRY(reserve_(last_));
  if (v <= last_) return Fail(fmt::format("protocol: counter reserved {}, not above {}", v, last_));
  last_ = v;
  return v;
}

uint64_t DeviceCounter::Next() {
  Result<uint64_t> v = Take();
  if (!v) std::abort();  // only a reserve function fails, and Next is not for those
  return *v;
}

uint64_t DeviceCounter::Last() const {
  MutexLock lock(mu_);
  return last_;
}

void DeviceCounter::RecoverFromLoss(uint64_t persisted, Time now) {
  MutexLock lock(mu_);
  const uint64_t from_clock = uint64_t(UnixMilli(now)) * 1000;
  // Take increments before returning, hence the minus one.
  last_ = std::max(from_clock, persisted + 1) - 1;
}

void DeviceCounter::ResumeFromHWM(uint64_t hwm) {
  MutexLock lock(mu_);
  if (last_ < hwm) last_ = hwm;
}

std::shared_ptr<DeviceCounter> NewDeviceCounter(uint64_t last) {
  return std::make_shared<DeviceCounter>(last);
}

std::shared_ptr<DeviceCounter> NewSharedDeviceCounter(uint64_t last,
                                                      DeviceCounter::ReserveFn reserve) {
  return std::make_shared<DeviceCounter>(last, std::move(reserve));
}

}  // namespace korvel::protocol
