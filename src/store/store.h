// The store: the one handle through which the control server and the signer
// reach PostgreSQL. Every unit of work is a function run inside exactly one
// transaction by a runner that fixes its row-security scope first (one org,
// the instance, or none), runs its before-commit hooks, commits, and then
// its after-commit effects. A Store is shared by every thread of a process;
// a Tx belongs to the one thread running the runner's function and lives
// only while that function runs.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/function_ref.h"
#include "base/gotext.h"
#include "base/ids.h"
#include "store/conn.h"
#include "store/locks.h"
#include "store/pool.h"

namespace korvel::store {

// "store: an org id is required": an org id not of the org id form.
inline const Error kErrNoOrg = NewError("store: an org id is required");
// "no such org"; it also counts as kErrNoOrg under Is(), never the reverse.
inline const Error kErrNoSuchOrg = Error::Wrapped("no such org", kErrNoOrg);
// The audit lock was not granted within the wait.
inline const Error kErrOrgBusy =
    NewError("org busy: another change in this org is still finishing; retry in a few seconds");
inline const Error kErrSharedNested = NewError("store: a shared transaction can't open another");
// Always wrapped as ": it is <shared org>'s, not <asked org>'s".
inline const Error kErrSharedOtherOrg = NewError("store: a shared transaction is one org's");
inline const Error kErrSnapshotShared =
    NewError("store: a snapshot can't join a shared transaction");
// Always wrapped around the joined failures of the effects.
inline const Error kErrAfterCommit =
    NewError("store: committed, but an after-commit effect failed");
// A Tx used after its runner returned.
inline const Error kErrTxClosed = NewError("tx is closed");

// A hook or effect: runs with a context, returns its error.
using Effect = std::function<Status(const Context&)>;

class Tx;
// A transaction's work, used only during the runner's call.
using TxFunc = FunctionRef<Status(Tx&)>;

// Isolation and access mode; both empty is the session's default.
struct TxOptions {
  std::string IsoLevel;    // "", "read committed", "repeatable read", "serializable"
  std::string AccessMode;  // "", "read write", "read only"
  bool operator==(const TxOptions&) const = default;
};
inline const TxOptions kReadOnlySnapshot{"repeatable read", "read only"};

class Tx : public DBTX {
 public:
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  // The org the runner was opened for; none in instance and unscoped
  // transactions. Rescope leaves it as it is.
  const std::optional<korvel::OrgID> OrgID;
  // The org, or the empty id for none (which no org-scoped row holds), for
  // a statement's parameters.
  const korvel::OrgID& Org() const;
  // Its text, empty for none, for the callers that still take an org as text.
  const std::string& OrgText() const;

  Result<CommandTag> Exec(const Context& ctx, std::string_view sql,
                          const Params& args = {}) override;
  Result<Rows> Query(const Context& ctx, std::string_view sql, const Params& args = {}) override;
  BatchResults SendBatch(const Context& ctx, const Batch& batch);
  Status Prepare(const Context& ctx, const std::string& name, std::string_view sql);
  // The connection under the transaction.
  Conn& conn();

  // Moves the row-security scope of the open transaction to another org.
  Status Rescope(const Context& ctx, std::string_view org_id);
  // Queues a hook run after the function succeeds, before the commit; a
  // hook may queue further hooks.
  void Last(Effect hook);
  // Queues an effect run after the commit (never on rollback or dry run).
  void AfterCommit(Effect effect);
  // Takes the org's audit lock for the rest of the transaction, waiting at
  // most the store's audit_lock_wait (10 s when zero); kErrOrgBusy when the
  // wait runs out.
  Status LockAudit(const Context& ctx);
  // Raises this transaction's idle-in-transaction limit to `d` when the
  // session has a lower, non-zero one.
  Status AllowIdle(const Context& ctx, Duration d);

  bool auditLocked() const { return audit_locked_; }

 private:
  friend class Store;
  friend Status AfterCommitOnce(const Context&, std::string_view, Effect);
  Tx(Conn* conn, std::optional<korvel::OrgID> org_id, std::shared_ptr<LockWatch> watch,
     Duration wait)
      : OrgID(std::move(org_id)), conn_(conn), watch_(std::move(watch)), wait_(wait) {}
  Status run(const Context& ctx, const TxFunc& fn);
  Status usable() const;

  Conn* conn_;  // null once the runner has returned
  std::vector<Effect> last_;
  std::vector<Effect> after_;
  std::unique_ptr<std::set<std::string>> after_keys_;  // made on first use
  std::shared_ptr<LockWatch> watch_;
  Duration wait_;
  bool audit_locked_ = false;
};

// How a store is made; the defaults serve every role but the control
// server, whose sessions are ControlSession.
struct StoreOptions {
  // Session parameters every connection starts with, set over those parsed
  // from the connection string.
  std::map<std::string, std::string> session_params;
  // At most this many connections; 0 keeps the connection string's limit.
  int max_conns = 0;
  // How long LockAudit waits; zero or negative means 10 s.
  Duration audit_lock_wait{0};
};

class Store {
 public:
  // Parses the connection string (its error is returned unchanged), sets
  // the options' session parameters and limit over it, makes the pool and
  // pings it.
  static Result<Store> Open(const Context& ctx, std::string_view conn_string,
                            StoreOptions options = {});
  void Close();

  store::Pool& pool() const { return *pool_; }
  const std::shared_ptr<store::Pool>& shared_pool() const { return pool_; }

  // Per-org audit-lock bookkeeping shared by every transaction of the store.
  LockWatch& locks() const { return *locks_; }

  // Read-write org transaction, session default isolation.
  Status InOrg(const Context& ctx, std::string_view org_id, const TxFunc& fn) const;
  // Org transaction, repeatable read, read only.
  Status Snapshot(const Context& ctx, std::string_view org_id, const TxFunc& fn) const;
  // Read-write transaction in which the instance's own rows are visible.
  Status InInstance(const Context& ctx, const TxFunc& fn) const;
  // Instance transaction, repeatable read, read only.
  Status InInstanceRead(const Context& ctx, const TxFunc& fn) const;
  // Read-write transaction without any scope.
  Status Unscoped(const Context& ctx, const TxFunc& fn) const;
  // Runs fn with a context carrying one shared org transaction: every InOrg
  // of that org made with it joins the transaction, which commits once.
  Status Shared(const Context& ctx, std::string_view org_id,
                const std::function<Status(const Context&)>& fn) const;

 private:
  Status inOrg(const Context& ctx, std::string_view org_id, const TxFunc& fn,
               const TxOptions& opts) const;
  Status instance(const Context& ctx, const TxFunc& fn, const TxOptions& opts,
                  bool instance_scope) const;
  Status begin(const Context& ctx, const TxOptions& opts,
               const std::function<Status(Conn&)>& inner) const;
  void note(const Tx* tx, const Status& st) const;

  std::shared_ptr<store::Pool> pool_;
  std::shared_ptr<LockWatch> locks_;
  Duration audit_lock_wait_{0};
};

// The control server's session parameters: every connection carries
// idle_in_transaction_session_timeout=60000.
std::map<std::string, std::string> ControlSession();

// Context markers.
Context WithDryRun(const Context& ctx);
bool IsDryRun(const Context& ctx);
Context Founding(const Context& ctx, std::string_view org_id);
// A shared transaction is open in the context (false inside effects).
bool InShared(const Context& ctx);
// Queues the effect on the context's shared transaction, or runs it now;
// under a dry run, outside a shared one too, it never runs.
Status AfterCommit(const Context& ctx, Effect effect);
// Like AfterCommit, but within one shared transaction only the first effect
// queued under a key is kept.
Status AfterCommitOnce(const Context& ctx, std::string_view key, Effect effect);

// "^org_[0-9A-Za-z_]{1,64}$".
bool OrgIDForm(std::string_view s);

// "store: the database is unavailable": database trouble that reached this
// process only as a report from another (the signer's), so that it counts
// as unavailable here too.
inline const Error kErrDBUnavailable = NewError("store: the database is unavailable");

// True iff the error means the database is unavailable (rather than that
// the request failed or its caller gave up).
bool Unavailable(const Error& err);
inline bool Unavailable(const Status& st) { return !st && Unavailable(st.error()); }

}  // namespace korvel::store
