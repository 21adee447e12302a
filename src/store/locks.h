// Advisory locks: the key space shared by the whole system, a session lock
// held on a connection of its own (released, or its connection closed, on
// every path), and the lock watch that counts audit-lock timeouts and idle
// kills per org. LockWatch is thread-safe (one mutex); a SessionLock belongs
// to the one thread that took it.
#pragma once

#include <boost/describe.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/timefmt.h"
#include "store/conn.h"
#include "store/pool.h"

namespace korvel::store {

// Session lock keys: a zero byte, "korvel", and a byte naming the holder.
inline constexpr int64_t kMigrateLockKey = 0x6b6f7276656c01;
inline constexpr int64_t kSchedulerLockKey = 0x6b6f7276656c02;
inline constexpr int64_t kBootstrapLockKey = 0x6b6f7276656c03;
// "korv4" read as a big-endian integer: org creations that take an IPv4 range.
inline constexpr int64_t kIPv4RangeLockKey = 0x6b6f727634;

// Go's zero time (0001-01-01T00:00:00Z), the "never" of the counters.
inline constexpr Time kZeroTime =
    Time(std::chrono::sys_days(std::chrono::year{1} / 1 / 1).time_since_epoch());

// One org's counters as reported; written as JSON with these keys.
struct LockCount {
  int64_t timeouts = 0;
  int64_t idle_kills = 0;
  Time last_timeout = kZeroTime;
  Time last_idle_kill = kZeroTime;
  int64_t timeouts_recent = 0;
};
BOOST_DESCRIBE_STRUCT(LockCount, (),
                      (timeouts, idle_kills, last_timeout, last_idle_kill, timeouts_recent))

class LockWatch {
 public:
  // The clock; by default the system clock. Set before the watch is shared.
  korvel::Clock Now;

  // One audit-lock timeout of the org.
  void timedOut(const std::string& org_id);
  // One idle kill of a transaction that held the org's audit lock.
  void idleKilled(const std::string& org_id);
  // One idle kill of a transaction that held no audit lock.
  void otherKilled();
  // Copies every org's counters, with the timeouts at or after `since`, and
  // the count of other idle kills.
  std::pair<std::map<std::string, LockCount>, int64_t> Snapshot(Time since) const;

  // Recent timeouts kept per org: none older than this, at most this many.
  static constexpr std::chrono::hours kRecentWindow{1};
  static constexpr size_t kRecentMax = 1000;

 private:
  struct OrgLocks {
    int64_t timeouts = 0;
    int64_t kills = 0;
    Time last_timeout = kZeroTime;
    Time last_kill = kZeroTime;
    std::deque<Time> recent;  // oldest first
  };
  Time Clock() const;
  OrgLocks& Org(const std::string& org_id) REQUIRES(mu_);

  mutable Mutex mu_;
  std::map<std::string, OrgLocks> orgs_ GUARDED_BY(mu_);
  int64_t others_ GUARDED_BY(mu_) = 0;
};

// How a session lock is keyed: a fixed 64-bit key, or the hash of a text
// (hashtext, widened to 64 bits by the server).
struct LockKey {
  static LockKey Fixed(int64_t key) { return LockKey{false, key, {}}; }
  static LockKey Hashed(std::string name) { return LockKey{true, 0, std::move(name)}; }
  bool hashed = false;
  int64_t key = 0;
  std::string name;
};

// A session-level advisory lock. It pins its connection: a lock taken on a
// pooled connection keeps that connection out of the pool until Release,
// and a connection whose unlock fails is closed rather than returned, so a
// lock can never pass to the connection's next user. Move-only; the
// destructor releases with a context of its own.
class SessionLock {
 public:
  // Waits for the lock on a connection taken from the pool.
  static Result<SessionLock> Acquire(const Context& ctx, const std::shared_ptr<Pool>& pool,
                                     const LockKey& key);
  // Tries once; an empty optional when another session holds it.
  static Result<std::optional<SessionLock>> TryAcquire(const Context& ctx,
                                                       const std::shared_ptr<Pool>& pool,
                                                       const LockKey& key);
  // The same on a plain connection the caller owns; when the unlock fails
  // that connection is closed.
  static Result<SessionLock> AcquireOn(const Context& ctx, Conn& conn, const LockKey& key);

  SessionLock(SessionLock&& o) noexcept;
  SessionLock& operator=(SessionLock&&) = delete;
  ~SessionLock();

  // Unlocks (with the context's values but not its cancellation). Returns
  // the unlock's error; the lock is gone either way.
  Status Release(const Context& ctx);
  bool held() const { return conn_ != nullptr; }
  // The connection the lock lives on, for work done under it.
  Conn& conn() const { return *conn_; }

 private:
  SessionLock(Conn* conn, PooledConn pooled, LockKey key)
      : conn_(conn), pooled_(std::move(pooled)), key_(std::move(key)) {}
  Conn* conn_ = nullptr;
  PooledConn pooled_;  // empty for AcquireOn
  LockKey key_;
};

}  // namespace korvel::store

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::store::LockCount);
