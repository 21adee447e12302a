#include "store/pool.h"

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/mutex.h"

namespace korvel::store {

namespace {

// How often a waiter looks at its context for a cancellation.
constexpr std::chrono::milliseconds kWaitSlice{50};

std::string EscapeOption(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == ' ' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

Result<PoolConfig> ParsePoolConfig(std::string_view conn_string) {
  char* err = nullptr;
  std::string s(conn_string);
  PQconninfoOption* opts = PQconninfoParse(s.c_str(), &err);
  if (!opts) {
    std::string msg = err ? err : "invalid connection string";
    if (err) PQfreemem(err);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    return Fail(Error::New(msg));
  }
  PoolConfig cfg;
  for (PQconninfoOption* o = opts; o->keyword; ++o)
    if (o->val && *o->val) cfg.ConnParams.emplace_back(o->keyword, o->val);
  PQconninfoFree(opts);
  return cfg;
}

std::vector<std::pair<std::string, std::string>> ConnectParamsOf(const PoolConfig& cfg) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string options;
  for (const auto& [k, v] : cfg.ConnParams) {
    if (k == "options") {
      options = v;
    } else {
      out.emplace_back(k, v);
    }
  }
  for (const auto& [k, v] : cfg.RuntimeParams) {
    if (!options.empty()) options += ' ';
    options += "-c " + EscapeOption(k) + "=" + EscapeOption(v);
  }
  if (!options.empty()) out.emplace_back("options", options);
  return out;
}

// --- PooledConn ---------------------------------------------------------------

PooledConn& PooledConn::operator=(PooledConn&& o) noexcept {
  if (this != &o) {
    Release();
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
    discard_ = o.discard_;
  }
  return *this;
}

PooledConn::~PooledConn() { Release(); }

void PooledConn::Release() {
  if (conn_ && pool_) pool_->Return(std::move(conn_), discard_);
  conn_.reset();
  pool_.reset();
  discard_ = false;
}

// --- Pool -------------------------------------------------------------------

Pool::Pool(PoolConfig cfg)
    : cfg_(std::move(cfg)),
      params_(ConnectParamsOf(cfg_)),
      max_(cfg_.MaxConns > 0 ? cfg_.MaxConns
                             : std::max(4, static_cast<int>(std::thread::hardware_concurrency()))) {
}

std::shared_ptr<Pool> Pool::New(PoolConfig cfg) {
  return std::shared_ptr<Pool>(new Pool(std::move(cfg)));
}

Pool::~Pool() { Close(); }

Result<PooledConn> Pool::Acquire(const Context& ctx) {
  KORVEL_TRY(ctx.Err());
  for (;;) {
    std::unique_ptr<Conn> idle;
    KORVEL_TRY(Take(ctx, &idle));
    if (!idle) break;  // room for a new connection
    // An idle connection whose server went away (a restart, a crash) would
    // fail the caller's first statement: it is checked, outside the lock,
    // and dropped for the next one or a new one.
    if (idle->Healthy()) return PooledConn(shared_from_this(), std::move(idle));
    {
      MutexLock lock(mu_);
      --total_;
    }
    cv_.NotifyOne();
  }
  Result<std::unique_ptr<Conn>> c = Conn::ConnectParams(ctx, params_);
  if (!c) {
    MutexLock lock(mu_);
    --total_;
    cv_.NotifyOne();
    return Fail(c.error());
  }
  return PooledConn(shared_from_this(), std::move(*c));
}

Status Pool::Take(const Context& ctx, std::unique_ptr<Conn>* idle) {
  MutexLock lock(mu_);
  for (;;) {
    if (closed_) return Fail(kErrPoolClosed);
    if (!idle_.empty()) {
      *idle = std::move(idle_.back());
      idle_.pop_back();
      return Ok();
    }
    if (total_ < max_) {
      ++total_;
      return Ok();  // a new connection, made by the caller outside the lock
    }
    if (ctx.Done()) {
      // Every connection stayed busy for as long as the caller could wait.
      if (auto d = ctx.Deadline(); d && std::chrono::system_clock::now() >= *d)
        return Fail(kErrDBTimeout);
      return Fail(ctx.Err().error());
    }
    auto until = std::chrono::system_clock::now() + kWaitSlice;
    if (auto d = ctx.Deadline()) until = std::min(until, *d);
    cv_.WaitUntil(mu_, until);
  }
}

void Pool::Return(std::unique_ptr<Conn> conn, bool discard) {
  // A connection that is broken, inside a transaction or still running
  // something would hand its state to the next user: close it instead.
  bool keep = !discard && !conn->Broken() && conn->Idle();
  std::unique_ptr<Conn> drop;
  {
    MutexLock lock(mu_);
    if (keep && !closed_) {
      idle_.push_back(std::move(conn));
    } else {
      drop = std::move(conn);
      --total_;
    }
  }
  cv_.NotifyOne();
  drop.reset();  // closes outside the lock
}

void Pool::Close() {
  std::vector<std::unique_ptr<Conn>> drop;
  {
    MutexLock lock(mu_);
    closed_ = true;
    total_ -= static_cast<int>(idle_.size());
    drop.swap(idle_);
  }
  cv_.NotifyAll();
}

Status Pool::Ping(const Context& ctx) {
  auto c = KORVEL_TRY(Acquire(ctx));
  return c->Ping(ctx);
}

Result<CommandTag> Pool::Exec(const Context& ctx, std::string_view sql, const Params& args) {
  auto c = KORVEL_TRY(Acquire(ctx));
  return c->Exec(ctx, sql, args);
}

Result<Rows> Pool::Query(const Context& ctx, std::string_view sql, const Params& args) {
  auto c = KORVEL_TRY(Acquire(ctx));
  return c->Query(ctx, sql, args);
}

Pool::Stats Pool::Stat() const {
  MutexLock lock(mu_);
  return Stats{total_, static_cast<int>(idle_.size())};
}

}  // namespace korvel::store
