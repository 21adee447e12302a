/*
 * Keeps per-org counts of lock timeouts and idle kills, and takes PostgreSQL advisory locks that
 * live as long as a database session. The counters share one mutex, and Snapshot hands out copies.
 * For the locks, the acquiring calls tie a SessionLock to its connection, and Release unlocks and
 * then decides whether that session may be used again. A session whose state is in doubt is
 * closed, since the server drops its locks with it.
 */
#include "store/locks.h"

#include "base/mutex.h"

namespace korvel::store {

// --- LockWatch ----------------------------------------------------------------

Time LockWatch::Clock() const { return Now(); }

// Creates a zeroed entry on an org's first event, so Snapshot lists only orgs that had one.
LockWatch::OrgLocks& LockWatch::Org(const std::string& org_id) { return orgs_[org_id]; }

void LockWatch::timedOut(const std::string& org_id) {
  MutexLock lock(mu_);
  Time now = Clock();
  OrgLocks& o = Org(org_id);
  ++o.timeouts;
  o.last_timeout = now;
  o.recent.push_back(now);
  // Entries leave from the front, where the oldest are: one exactly an hour old stays, and the
  // 1001st timeout pushes out the first. Trimming happens only when a timeout arrives, so a quiet
  // org keeps old entries; the total in timeouts is unaffected.
  while (!o.recent.empty() &&
         (now - o.recent.front() > kRecentWindow || o.recent.size() > kRecentMax))
    o.recent.pop_front();
}

void LockWatch::idleKilled(const std::string& org_id) {
  MutexLock lock(mu_);
  Time now = Clock();
  OrgLocks& o = Org(org_id);
  ++o.kills;
  o.last_kill = now;
}

void LockWatch::otherKilled() {
  MutexLock lock(mu_);
  ++others_;
}

std::pair<std::map<std::string, LockCount>, int64_t> LockWatch::Snapshot(Time since) const {
  MutexLock lock(mu_);
  std::map<std::string, LockCount> out;
  for (const auto& [org, o] : orgs_) {
    LockCount c;
    c.timeouts = o.timeouts;
    c.idle_kills = o.kills;
    c.last_timeout = o.last_timeout;
    c.last_idle_kill = o.last_kill;
    // Counts only what the trimmed queue still holds, so the result never exceeds kRecentMax, and
    // timeouts already trimmed are missed when since reaches back further than the window.
    for (Time t : o.recent)
      if (t >= since) ++c.timeouts_recent;
    out.emplace(org, c);
  }
  return {std::move(out), others_};
}

// --- SessionLock ----------------------------------------------------------------

namespace {

// A hashed key gives SELECT pg_advisory_lock(hashtext($1)). The function name is pasted in as is,
// so pass only constants. Two names with the same hash share one lock.
std::string LockSQL(const LockKey& k, std::string_view fn) {
  return "SELECT " + std::string(fn) + (k.hashed ? "(hashtext($1))" : "($1)");
}

Params KeyArgs(const LockKey& k) {
  if (k.hashed) return Args(k.name);
  return Args(k.key);
}

}  // namespace

Result<SessionLock> SessionLock::AcquireOn(const Context& ctx, Conn& conn, const LockKey& key) {
  KORVEL_TRY(conn.Exec(ctx, LockSQL(key, "pg_advisory_lock"), KeyArgs(key)));
  // The empty pooled handle tells Release that the caller owns the connection, which must outlive
  // the lock.
  return SessionLock(&conn, PooledConn(), key);
}

Result<SessionLock> SessionLock::Acquire(const Context& ctx, const std::shared_ptr<Pool>& pool,
                                         const LockKey& key) {
  PooledConn c = KORVEL_TRY(pool->Acquire(ctx));
  Result<CommandTag> r = c->Exec(ctx, LockSQL(key, "pg_advisory_lock"), KeyArgs(key));
  if (!r) {
    // A lock request cut short may still be granted on the server: never
    // hand that session to anyone else.
    c.Discard();
    return Fail(r.error());
  }
  // The pointer is read first because the order in which arguments are evaluated is unspecified,
  // and the move could empty the handle before get ran.
  Conn* raw = c.get();
  return SessionLock(raw, std::move(c), key);
}

Result<std::optional<SessionLock>> SessionLock::TryAcquire(const Context& ctx,
                                                           const std::shared_ptr<Pool>& pool,
                                                           const LockKey& key) {
  PooledConn c = KORVEL_TRY(pool->Acquire(ctx));
  bool got = false;
  Status st = c->QueryRow(ctx, LockSQL(key, "pg_try_advisory_lock"), KeyArgs(key)).Scan(&got);
  if (!st) {
    c.Discard();
    return Fail(st.error());
  }
  if (!got) return std::optional<SessionLock>();
  Conn* raw = c.get();
  return std::optional<SessionLock>(SessionLock(raw, std::move(c), key));
}

SessionLock::SessionLock(SessionLock&& o) noexcept
    : conn_(o.conn_), pooled_(std::move(o.pooled_)), key_(std::move(o.key_)) {
  // Leaves the source holding nothing, so its destructor does not unlock the lock that has just
  // moved.
  o.conn_ = nullptr;
}

SessionLock::~SessionLock() {
  if (conn_) (void)Release(Context::Background());
}

Status SessionLock::Release(const Context& ctx) {
  if (!conn_) return Ok();
  Conn* c = conn_;
  // Cleared before any work, so a second Release or the destructor does nothing, even after a
  // failed unlock.
  conn_ = nullptr;
  // The unlock and a look for any advisory lock still held by the session
  // (the same key taken twice, say) travel together.
  Batch b;
  b.Queue(LockSQL(key_, "pg_advisory_unlock"), KeyArgs(key_));
  b.Queue(
      "SELECT EXISTS (SELECT 1 FROM pg_locks WHERE locktype = 'advisory' AND pid = "
      "pg_backend_pid())");
  BatchResults br = c->SendBatch(ctx.Detached(), b);
  // Both start at the pessimistic value, so an answer that never arrives counts as a lock still
  // held. For a key taken twice, the unlock returns true but one hold remains: the session is
  // closed, and Release still returns Ok.
  bool released = false, left = true;
  Status st = br.QueryRow(0).Scan(&released);
  if (st) st = br.QueryRow(1).Scan(&left);
  if (!st || !released || left) {
    // Closing the session is the one sure way to drop its locks.
    if (pooled_.get()) {
      pooled_.Discard();
    } else {
      c->Close();
    }
  }
  pooled_.Release();
  if (!st) return st;
  if (!released) return Fail("store: the advisory lock was not held at release");
  return Ok();
}

}  // namespace korvel::store
