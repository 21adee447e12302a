// A bounded pool of connections. Acquire hands one caller a connection of
// its own; a caller that waits for a free one past its context's deadline
// gets kErrDBTimeout. A connection comes back only when it is healthy and
// idle (no transaction open); anything else is closed instead, so no state
// of one user reaches the next. Thread-safe.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "store/conn.h"

namespace korvel::store {

// "store: the database did not answer in time".
inline const Error kErrDBTimeout = NewError("store: the database did not answer in time");
// "closed pool": Acquire after Close.
inline const Error kErrPoolClosed =
    Error::Typed("closed pool", DriverError{DriverError::Kind::kClosed, true});

// Pool settings parsed from a connection string; a hook may change them
// before the pool is made.
struct PoolConfig {
  // libpq keywords and values, as parsed (empty values left out).
  std::vector<std::pair<std::string, std::string>> ConnParams;
  // Session parameters every connection is started with (the startup
  // packet's options).
  std::map<std::string, std::string> RuntimeParams;
  // At most this many connections; 0 means max(4, number of CPUs).
  int MaxConns = 0;
};

// Parses a URL or key=value connection string; libpq's message on error.
Result<PoolConfig> ParsePoolConfig(std::string_view conn_string);

// The keyword list a connection of `cfg` is opened with (runtime parameters
// folded into "options").
std::vector<std::pair<std::string, std::string>> ConnectParamsOf(const PoolConfig& cfg);

class Pool;

// One acquired connection; goes back to the pool (or is closed) when it is
// destroyed. Move-only.
class PooledConn {
 public:
  PooledConn() = default;
  PooledConn(PooledConn&& o) noexcept = default;
  PooledConn& operator=(PooledConn&& o) noexcept;
  ~PooledConn();

  Conn* operator->() const { return conn_.get(); }
  Conn& operator*() const { return *conn_; }
  Conn* get() const { return conn_.get(); }
  // Closes the connection instead of returning it.
  void Discard() { discard_ = true; }
  void Release();

 private:
  friend class Pool;
  PooledConn(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
  bool discard_ = false;
};

class Pool : public DBTX, public std::enable_shared_from_this<Pool> {
 public:
  // Makes the pool; connections are opened on demand.
  static std::shared_ptr<Pool> New(PoolConfig cfg);
  ~Pool() override;

  Result<PooledConn> Acquire(const Context& ctx);
  Status Ping(const Context& ctx);
  // Closes idle connections now and the others as they come back; later
  // Acquires fail with kErrPoolClosed.
  void Close();

  // Each statement runs on a connection acquired for it alone.
  Result<CommandTag> Exec(const Context& ctx, std::string_view sql,
                          const Params& args = {}) override;
  Result<Rows> Query(const Context& ctx, std::string_view sql, const Params& args = {}) override;

  struct Stats {
    int total = 0;  // open or being opened
    int idle = 0;
  };
  Stats Stat() const;
  int MaxConns() const { return max_; }
  // The settings the pool was made with (for a second pool of the same database).
  const PoolConfig& Config() const { return cfg_; }

 private:
  explicit Pool(PoolConfig cfg);
  friend class PooledConn;
  void Return(std::unique_ptr<Conn> conn, bool discard);
  // Waits for an idle connection (into *idle) or for room for a new one
  // (*idle left empty, the room counted in total_).
  Status Take(const Context& ctx, std::unique_ptr<Conn>* idle) EXCLUDES(mu_);

  const PoolConfig cfg_;
  const std::vector<std::pair<std::string, std::string>> params_;
  const int max_;
  mutable Mutex mu_;
  CondVar cv_;
  std::vector<std::unique_ptr<Conn>> idle_ GUARDED_BY(mu_);
  int total_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace korvel::store
