#include "store/store.h"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <optional>

#include "base/ids.h"
#include "base/log.h"

namespace korvel::store {

namespace {

// Context markers, each under a key type only this file can name.
struct DryRunKey {
  bool on = false;
};
struct FoundingKey {
  std::string org_id;
};
// The open shared transaction; `tx` is cleared when its function returns,
// so a context kept past that point joins nothing.
struct SharedState {
  Tx* tx = nullptr;
};
struct SharedKey {
  std::shared_ptr<SharedState> state;  // null: "no value", as inside effects
};

Tx* OpenShared(const Context& ctx) {
  const SharedKey* k = ctx.Value<SharedKey>();
  return k && k->state ? k->state->tx : nullptr;
}

constexpr Duration kDefaultAuditWait = std::chrono::seconds(10);

std::string BeginSQL(const TxOptions& o) {
  std::string s = "BEGIN";
  if (o.IsoLevel == "serializable") s += " ISOLATION LEVEL SERIALIZABLE";
  if (o.IsoLevel == "repeatable read") s += " ISOLATION LEVEL REPEATABLE READ";
  if (o.IsoLevel == "read committed") s += " ISOLATION LEVEL READ COMMITTED";
  if (o.AccessMode == "read only") s += " READ ONLY";
  if (o.AccessMode == "read write") s += " READ WRITE";
  return s;
}

// Scopes the transaction to one org: the transaction-local setting and the
// existence check travel together in one round trip, with the BEGIN when
// begin_sql is given (the transaction opens here).
Status Scope(const Context& ctx, Conn& c, std::string_view org_id,
             std::string_view begin_sql = "") {
  Batch b;
  size_t at = 0;
  if (!begin_sql.empty()) {
    b.Queue(std::string(begin_sql));
    at = 1;
  }
  b.Queue("SELECT set_config('app.org_id', $1, true)", Args(org_id));
  b.Queue("SELECT EXISTS (SELECT 1 FROM orgs WHERE id = $1)", Args(org_id));
  BatchResults br = c.SendBatch(ctx, b);
  if (at == 1)
    if (Result<CommandTag> r = br.Exec(0); !r) return Fail(r.error());
  if (Result<CommandTag> r = br.Exec(at); !r) return Fail(Error::Prefix("store: scope", r.error()));
  bool exists = false;
  if (Status st = br.QueryRow(at + 1).Scan(&exists); !st)
    return Fail(Error::Prefix("store: scope", st.error()));
  if (!exists) {
    const FoundingKey* f = ctx.Value<FoundingKey>();
    if (!f || f->org_id != org_id) return Fail(kErrNoSuchOrg);
  }
  return br.Close();
}

// Runs one effect; an exception thrown by it is turned into "panic: ...".
Status RunHook(const Context& ctx, const Effect& e) {
  try {
    return e(ctx);
  } catch (const std::exception& ex) {
    return Fail(std::string("panic: ") + ex.what());
  } catch (...) {
    return Fail("panic: unknown exception");
  }
}

// Runs effects after a commit, each even when one before it failed. They see
// no shared transaction and neither the caller's deadline nor cancellation.
Status RunHooks(const Context& ctx, const std::vector<Effect>& effects) {
  Context ec = ctx.WithValue(SharedKey{}).Detached();
  std::vector<Error> failures;
  for (size_t i = 0; i < effects.size(); ++i) {
    Status st = RunHook(ec, effects[i]);
    if (st) continue;
    LogRecord("ERROR", "store: after-commit effect failed",
              {{"hook", std::to_string(i)}, {"err", st.error().text()}});
    failures.push_back(st.error());
  }
  if (failures.empty()) return Ok();
  Error joined = Error::Join(std::move(failures));
  std::string text = kErrAfterCommit.text() + ": " + joined.text();
  return Fail(Error::Wrapped(std::move(text), Error::Join({kErrAfterCommit, joined})));
}

// Offers an org runner's call to the context's shared transaction; empty
// when the call is not taken.
std::optional<Status> JoinShared(const Context& ctx, std::string_view org_id, const TxFunc& fn,
                                 const TxOptions& opts) {
  const SharedKey* k = ctx.Value<SharedKey>();
  if (!k || !k->state) return std::nullopt;
  Tx* tx = k->state->tx;
  if (!tx) return Status(Fail(kErrTxClosed));
  if (!ids::TextIs(org_id, tx->OrgID))
    return Status(Fail(
        Error::Wrap(kErrSharedOtherOrg, fmt::format("it is {}'s, not {}'s", tx->OrgID, org_id))));
  if (!(opts == TxOptions{})) return Status(Fail(kErrSnapshotShared));
  return fn(*tx);
}

// Ends the transaction on the connection unless it was ended: rolls back
// with a context that ignores the caller's cancellation, and gives up the
// connection when even that fails.
class TxEnd {
 public:
  TxEnd(const Context& ctx, PooledConn& c) : ctx_(ctx.Detached()), c_(c) {}
  ~TxEnd() { Rollback(); }
  void Rollback() {
    if (done_) return;
    done_ = true;
    if (c_->Idle()) return;
    if (!c_->Exec(ctx_, "ROLLBACK")) c_.Discard();
  }
  void Committed() { done_ = true; }

 private:
  Context ctx_;
  PooledConn& c_;
  bool done_ = false;
};

template <class F>
struct ScopeExit {
  F fn;
  ~ScopeExit() { fn(); }
};
template <class F>
ScopeExit(F) -> ScopeExit<F>;

}  // namespace

// --- Tx -----------------------------------------------------------------------

Status Tx::usable() const {
  if (!conn_) return Fail(kErrTxClosed);
  return Ok();
}

Conn& Tx::conn() { return *conn_; }

Result<CommandTag> Tx::Exec(const Context& ctx, std::string_view sql, const Params& args) {
  KORVEL_TRY(usable());
  return conn_->Exec(ctx, sql, args);
}

Result<Rows> Tx::Query(const Context& ctx, std::string_view sql, const Params& args) {
  KORVEL_TRY(usable());
  return conn_->Query(ctx, sql, args);
}

BatchResults Tx::SendBatch(const Context& ctx, const Batch& batch) {
  if (!conn_) return BatchResults::Failed(batch.size(), kErrTxClosed);
  return conn_->SendBatch(ctx, batch);
}

Status Tx::Prepare(const Context& ctx, const std::string& name, std::string_view sql) {
  KORVEL_TRY(usable());
  return conn_->Prepare(ctx, name, sql);
}

const korvel::OrgID& Tx::Org() const {
  static const korvel::OrgID kNone;
  return OrgID ? *OrgID : kNone;
}

const std::string& Tx::OrgText() const { return Org().Text(); }

Status Tx::Rescope(const Context& ctx, std::string_view org_id) {
  if (!OrgIDForm(org_id)) return Fail(kErrNoOrg);
  KORVEL_TRY(usable());
  return Scope(ctx, *conn_, org_id);
}

void Tx::Last(Effect hook) { last_.push_back(std::move(hook)); }

void Tx::AfterCommit(Effect effect) { after_.push_back(std::move(effect)); }

Status Tx::run(const Context& ctx, const TxFunc& fn) {
  KORVEL_TRY(fn(*this));
  // A hook may queue more hooks: read the list afresh each time.
  for (size_t i = 0; i < last_.size(); ++i) {
    Effect hook = last_[i];
    KORVEL_TRY(hook(ctx));
  }
  return Ok();
}

Status Tx::LockAudit(const Context& ctx) {
  KORVEL_TRY(usable());
  Duration wait = wait_ > Duration::zero() ? wait_ : kDefaultAuditWait;
  std::string ms =
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
  // One round trip: the session's own lock_timeout is parked in a
  // transaction-local setting and put back once the lock is held.
  Batch b;
  b.Queue("SELECT set_config('korvel.lock_timeout_was', current_setting('lock_timeout'), true)");
  b.Queue("SELECT set_config('lock_timeout', $1, true)", Args(ms));
  b.Queue("SELECT pg_advisory_xact_lock(hashtext('audit:' || $1))", Args(ids::OrEmpty(OrgID)));
  b.Queue("SELECT set_config('lock_timeout', current_setting('korvel.lock_timeout_was'), true)");
  Status st = conn_->SendBatch(ctx, b).Close();
  if (!st) {
    const PgError* pe = As<PgError>(st.error());
    if (pe && pe->sqlstate == "55P03") {
      if (watch_) watch_->timedOut(std::string(ids::OrEmpty(OrgID)));
      return Fail(kErrOrgBusy);
    }
    return st;
  }
  audit_locked_ = true;
  return Ok();
}

Status Tx::AllowIdle(const Context& ctx, Duration d) {
  KORVEL_TRY(usable());
  std::string v =
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + "ms";
  Result<CommandTag> r = conn_->Exec(
      ctx,
      "SELECT set_config('idle_in_transaction_session_timeout', $1::text, true)"
      " WHERE current_setting('idle_in_transaction_session_timeout')::interval <> interval '0'"
      " AND current_setting('idle_in_transaction_session_timeout')::interval < $1::text::interval",
      Args(v));
  if (!r) return Fail(r.error());
  return Ok();
}

// --- Store --------------------------------------------------------------------

Result<Store> Store::Open(const Context& ctx, std::string_view conn_string, StoreOptions options) {
  PoolConfig cfg = KORVEL_TRY(ParsePoolConfig(conn_string));
  for (auto& [name, value] : options.session_params) cfg.RuntimeParams[name] = std::move(value);
  if (options.max_conns > 0) cfg.MaxConns = options.max_conns;
  std::shared_ptr<store::Pool> pool = store::Pool::New(std::move(cfg));
  if (Status st = pool->Ping(ctx); !st) {
    pool->Close();
    return Fail(st.error());
  }
  Store s;
  s.pool_ = std::move(pool);
  s.locks_ = std::make_shared<LockWatch>();
  s.audit_lock_wait_ = options.audit_lock_wait;
  return s;
}

void Store::Close() {
  if (pool_) pool_->Close();
}

namespace {

// Runs inner on a connection whose transaction it (or the caller) opened,
// then commits, or rolls back on a failure or a dry run.
Status runTx(const Context& ctx, PooledConn& c, const std::function<Status(Conn&)>& inner) {
  TxEnd end(ctx, c);
  Status st = inner(*c);
  if (IsDryRun(ctx) || !st) {
    end.Rollback();
    return st;
  }
  Result<CommandTag> tag = c->Exec(ctx, "COMMIT");
  if (!tag) return Fail(tag.error());  // TxEnd rolls back what may still be open
  end.Committed();
  // COMMIT of a transaction that failed along the way only rolls it back.
  if (tag->text == "ROLLBACK") return Fail(kErrTxCommitRollback);
  return Ok();
}

}  // namespace

Status Store::begin(const Context& ctx, const TxOptions& opts,
                    const std::function<Status(Conn&)>& inner) const {
  PooledConn c = KORVEL_TRY(pool_->Acquire(ctx));
  KORVEL_TRY(c->Exec(ctx, BeginSQL(opts)));
  return runTx(ctx, c, inner);
}

void Store::note(const Tx* tx, const Status& st) const {
  if (!tx || st || !locks_) return;
  const PgError* pe = As<PgError>(st.error());
  if (!pe || pe->sqlstate != "25P03") return;
  if (tx->audit_locked_) {
    locks_->idleKilled(std::string(ids::OrEmpty(tx->OrgID)));
  } else {
    locks_->otherKilled();
  }
}

Status Store::inOrg(const Context& ctx, std::string_view org_id, const TxFunc& fn,
                    const TxOptions& opts) const {
  std::optional<OrgID> org = OrgID::Parse(org_id);
  if (!org) return Fail(kErrNoOrg);
  if (std::optional<Status> joined = JoinShared(ctx, org_id, fn, opts)) return *joined;
  std::unique_ptr<Tx> tx;
  Status st = [&]() -> Status {
    // The Tx outlives its connection only to hand over its effects.
    ScopeExit detach{[&] {
      if (tx) tx->conn_ = nullptr;
    }};
    PooledConn pc = KORVEL_TRY(pool_->Acquire(ctx));
    return runTx(ctx, pc, [&](Conn& c) -> Status {
      KORVEL_TRY(Scope(ctx, c, org_id, BeginSQL(opts)));
      tx.reset(new Tx(&c, org, locks_, audit_lock_wait_));
      return tx->run(ctx, fn);
    });
  }();
  note(tx.get(), st);
  if (!st) return st;
  if (tx && !tx->after_.empty() && !IsDryRun(ctx)) return RunHooks(ctx, tx->after_);
  return Ok();
}

Status Store::instance(const Context& ctx, const TxFunc& fn, const TxOptions& opts,
                       bool instance_scope) const {
  std::unique_ptr<Tx> tx;
  Status st = [&] {
    // The Tx outlives its connection only to hand over its effects.
    ScopeExit detach{[&] {
      if (tx) tx->conn_ = nullptr;
    }};
    return begin(ctx, opts, [&](Conn& c) -> Status {
      if (instance_scope) KORVEL_TRY(c.Exec(ctx, "SELECT set_config('app.instance', 'on', true)"));
      tx.reset(new Tx(&c, std::nullopt, locks_, audit_lock_wait_));
      return tx->run(ctx, fn);
    });
  }();
  note(tx.get(), st);
  if (!st) return st;
  // Effects queued here are not dropped: they run after the commit, as in
  // the org runners.
  if (tx && !tx->after_.empty() && !IsDryRun(ctx)) return RunHooks(ctx, tx->after_);
  return Ok();
}

Status Store::InOrg(const Context& ctx, std::string_view org_id, const TxFunc& fn) const {
  return inOrg(ctx, org_id, fn, TxOptions{});
}

Status Store::Snapshot(const Context& ctx, std::string_view org_id, const TxFunc& fn) const {
  return inOrg(ctx, org_id, fn, kReadOnlySnapshot);
}

Status Store::InInstance(const Context& ctx, const TxFunc& fn) const {
  return instance(ctx, fn, TxOptions{}, true);
}

Status Store::InInstanceRead(const Context& ctx, const TxFunc& fn) const {
  return instance(ctx, fn, kReadOnlySnapshot, true);
}

Status Store::Unscoped(const Context& ctx, const TxFunc& fn) const {
  return instance(ctx, fn, TxOptions{}, false);
}

Status Store::Shared(const Context& ctx, std::string_view org_id,
                     const std::function<Status(const Context&)>& fn) const {
  if (OpenShared(ctx)) return Fail(kErrSharedNested);
  auto state = std::make_shared<SharedState>();
  return inOrg(
      ctx, org_id,
      [&](Tx& tx) -> Status {
        state->tx = &tx;
        Status st = fn(ctx.WithValue(SharedKey{state}));
        state->tx = nullptr;
        return st;
      },
      TxOptions{});
}

// --- markers and helpers ----------------------------------------------------------

std::map<std::string, std::string> ControlSession() {
  return {{"idle_in_transaction_session_timeout", "60000"}};
}

Context WithDryRun(const Context& ctx) { return ctx.WithValue(DryRunKey{true}); }

bool IsDryRun(const Context& ctx) {
  const DryRunKey* k = ctx.Value<DryRunKey>();
  return k && k->on;
}

Context Founding(const Context& ctx, std::string_view org_id) {
  return ctx.WithValue(FoundingKey{std::string(org_id)});
}

bool InShared(const Context& ctx) { return OpenShared(ctx) != nullptr; }

Status AfterCommit(const Context& ctx, Effect effect) {
  if (Tx* tx = OpenShared(ctx)) {
    tx->AfterCommit(std::move(effect));
    return Ok();
  }
  // A dry run committed nothing, so nothing follows it.
  if (IsDryRun(ctx)) return Ok();
  return RunHooks(ctx, {std::move(effect)});
}

Status AfterCommitOnce(const Context& ctx, std::string_view key, Effect effect) {
  if (Tx* tx = OpenShared(ctx)) {
    if (!tx->after_keys_) tx->after_keys_ = std::make_unique<std::set<std::string>>();
    if (tx->after_keys_->insert(std::string(key)).second) tx->AfterCommit(std::move(effect));
    return Ok();
  }
  if (IsDryRun(ctx)) return Ok();
  return RunHooks(ctx, {std::move(effect)});
}

bool OrgIDForm(std::string_view s) { return OrgID::Parse(s).has_value(); }

bool Unavailable(const Error& err) {
  if (Is(err, kErrDBTimeout) || Is(err, kErrDBUnavailable)) return true;
  // A request that timed out or was cancelled is its caller's problem.
  if (Is(err, kErrCanceled) || Is(err, kErrDeadlineExceeded)) return false;
  if (const PgError* pe = As<PgError>(err)) {
    const std::string& c = pe->sqlstate;
    if (c.size() != 5) return false;
    return c.starts_with("08") || c == "57P01" || c == "57P02" || c == "57P03" || c == "53300";
  }
  if (const DriverError* de = As<DriverError>(err))
    return de->kind != DriverError::Kind::kProtocol || de->safe_to_retry;
  return false;
}

}  // namespace korvel::store
