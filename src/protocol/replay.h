// Replay defences of signed requests: the clock window on a request's own
// time, a per-process cache of recently seen nonces per key, the per-key
// counter with its 64-value sliding window (state kept by the store), and the
// sender's own counter. NonceCache and DeviceCounter are safe to share
// between threads (each call holds the object's lock); the rest is pure.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "base/gotext.h"
#include "base/mutex.h"
#include "base/timefmt.h"

namespace korvel::protocol {

// The clock window of device and admin requests when none is configured.
inline constexpr Duration kDefaultWindow = std::chrono::seconds(120);

// Ok iff |now - ts| is at most window (whole milliseconds); else a
// "clock_skew" refusal carrying server_ts = now and the nonce.
Status CheckWindow(int64_t ts_ms, Time now, Duration window, std::string_view nonce);

// Nonces seen per key id. Memory is bounded by the request rate times the
// TTL: every 1024th call sweeps out entries older than the TTL.
class NonceCache {
 public:
  explicit NonceCache(Duration ttl) : ttl_(ttl) {}
  NonceCache(const NonceCache&) = delete;
  NonceCache& operator=(const NonceCache&) = delete;

  // Ok and records (kid, nonce) unless it was seen within the TTL; then a
  // "replay" refusal with reason "nonce seen" and the nonce.
  Status CheckAndAdd(std::string_view kid, std::string_view nonce, Time now);
  size_t Len() const;

 private:
  mutable Mutex mu_;
  const Duration ttl_;
  std::unordered_map<std::string, Time> seen_ GUARDED_BY(mu_);  // kid "\0" nonce -> first accepted
  int sweepN_ GUARDED_BY(mu_) = 0;                              // calls since the last sweep
};

std::shared_ptr<NonceCache> NewNonceCache(Duration ttl);

// Counter values at or above this are refused (the store's column bound).
inline constexpr uint64_t kCounterLimit = uint64_t{1} << 62;

// The stored replay state of one key: the highest counter accepted and a
// bitmap whose bit d marks hwm - d as used.
struct Counter {
  uint64_t hwm = 0;
  uint64_t bitmap = 0;

  // The state after accepting ctr, or a "replay" refusal (hwm and nonce set)
  // leaving this state as it is. The caller holds the key's row lock and
  // writes the result back in the same transaction.
  Result<Counter> Accept(uint64_t ctr, std::string_view nonce) const;
  bool operator==(const Counter&) const = default;
};

// The sender's request counter. With a reserve function every value is made
// durable (for instance in a profile shared by several processes) before it
// is handed out; reserve is called under the lock, so no two callers ever
// reserve the same value.
class DeviceCounter {
 public:
  using ReserveFn = std::function<Result<uint64_t>(uint64_t last)>;
  explicit DeviceCounter(uint64_t last, ReserveFn reserve = nullptr)
      : last_(last), reserve_(std::move(reserve)) {}
  DeviceCounter(const DeviceCounter&) = delete;
  DeviceCounter& operator=(const DeviceCounter&) = delete;

  // The next value. reserve's error is returned unchanged; a reserved value
  // not above the last gives "protocol: counter reserved %d, not above %d".
  Result<uint64_t> Take();
  // Take for counters without a reserve function; aborts the process on a
  // failure, which only a reserve function can cause.
  uint64_t Next();
  uint64_t Last() const;
  // After losing track: the next value is at least now in microseconds (at
  // millisecond resolution) and above persisted.
  void RecoverFromLoss(uint64_t persisted, Time now);
  // After a "replay" answer: the next value is above hwm.
  void ResumeFromHWM(uint64_t hwm);

 private:
  mutable Mutex mu_;
  uint64_t last_ GUARDED_BY(mu_);
  ReserveFn reserve_;
};

std::shared_ptr<DeviceCounter> NewDeviceCounter(uint64_t last);
std::shared_ptr<DeviceCounter> NewSharedDeviceCounter(uint64_t last,
                                                      DeviceCounter::ReserveFn reserve);

}  // namespace korvel::protocol
