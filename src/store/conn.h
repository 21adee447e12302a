// The thin layer over libpq: one connection (Conn) with context-bound
// statements, fully read results (Rows), pipelined batches sent in one round
// trip, and the executor interface (DBTX) shared by a connection, the pool
// and a transaction. A Conn is used by one thread at a time; Rows and the
// error values are plain values that may be passed between threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/value.h"

struct pg_conn;    // libpq's PGconn
struct pg_result;  // libpq's PGresult
struct pg_cancel;  // libpq's PGcancel

namespace korvel::store {

// A server error, readable with As<PgError>(err). Its text is
// "<severity>: <message> (SQLSTATE <code>)", passed through unchanged.
struct PgError {
  std::string severity;  // "ERROR", "FATAL", ...
  std::string sqlstate;  // five characters
  std::string message;
  std::string detail;
  std::string hint;
  std::string constraint;
  std::string table;
  std::string column;
  std::string schema;
};

// A failure of the client side, readable with As<DriverError>(err).
struct DriverError {
  enum class Kind {
    kConnect,   // the connection could not be established
    kNetwork,   // the connection broke while in use
    kClosed,    // the connection or pool was already closed
    kProtocol,  // an answer the layer does not handle (COPY, wrong count)
  };
  Kind kind;
  bool safe_to_retry;  // nothing reached the server
};

// "no rows in result set": a one-row read that matched nothing.
inline const Error kErrNoRows = NewError("no rows in result set");
// "commit unexpectedly resulted in rollback": COMMIT of a failed transaction.
inline const Error kErrTxCommitRollback = NewError("commit unexpectedly resulted in rollback");

// The server's command tag ("UPDATE 3", "INSERT 0 1", "SELECT 1").
struct CommandTag {
  std::string text;
  // The decimal number at the end of the tag; 0 when it ends in no digit.
  int64_t RowsAffected() const;
};

// The rows of one statement, read completely before the statement returns.
// Iterate with Next(); Scan copies the current row's columns in order.
class Rows {
 public:
  Rows() = default;

  // Advances to the next row; false at the end.
  bool Next();
  int FieldCount() const;
  std::string_view FieldName(int col) const;
  uint32_t FieldType(int col) const;
  // Column `col` of the current row; its bytes point into the result.
  Field At(int col) const;
  int Size() const { return rows_; }  // number of rows
  const CommandTag& Tag() const { return tag_; }
  void Close() { res_.reset(), row_ = -1, rows_ = 0, fields_ = 0, types_.clear(); }

  // Scans the current row into one destination per column.
  template <class... T>
  Status Scan(T*... dest) const {
    if (static_cast<int>(sizeof...(T)) != FieldCount()) return CountMismatch(sizeof...(T));
    int i = 0;
    Status st = Ok();
    ((st = st ? ScanOne(i++, dest) : st), ...);
    return st;
  }

  // Wraps a column's decode error as "can't scan into dest[i]: ...".
  Status ScanError(int col, const Error& err) const;
  Status CountMismatch(size_t dests) const;

 private:
  friend class Conn;
  template <class T>
  Status ScanOne(int col, T* dest) const {
    Status st = DecodeField(At(col), dest);
    if (!st) return ScanError(col, st.error());
    return st;
  }

  std::shared_ptr<pg_result> res_;
  int row_ = -1;
  // The result's shape, read once: At runs for every field of every row.
  int rows_ = 0;
  int fields_ = 0;
  std::vector<uint32_t> types_;  // per column
  CommandTag tag_;
};

// The answer of a one-row read: Scan gives the statement's error, the
// no-rows error, or the first row's columns (further rows are ignored).
class Row {
 public:
  explicit Row(Result<Rows> r) : r_(std::move(r)) {}
  template <class... T>
  Status Scan(T*... dest) {
    if (!r_) return Fail(r_.error());
    if (!r_->Next()) return Fail(kErrNoRows);
    return r_->Scan(dest...);
  }
  // The rows themselves, for record scanning.
  Result<Rows>& rows() { return r_; }

 private:
  Result<Rows> r_;
};

// What the pool, a single connection and a transaction all offer.
class DBTX {
 public:
  virtual ~DBTX() = default;
  virtual Result<CommandTag> Exec(const Context& ctx, std::string_view sql,
                                  const Params& args = {}) = 0;
  virtual Result<Rows> Query(const Context& ctx, std::string_view sql, const Params& args = {}) = 0;
  Row QueryRow(const Context& ctx, std::string_view sql, const Params& args = {}) {
    return Row(Query(ctx, sql, args));
  }
};

// Statements to send together in one round trip.
class Batch {
 public:
  void Queue(std::string sql, Params args = {}) {
    items_.push_back({std::move(sql), std::move(args)});
  }
  size_t size() const { return items_.size(); }

 private:
  friend class Conn;
  struct Item {
    std::string sql;
    Params args;
  };
  std::vector<Item> items_;
};

// The answers of a batch, one per queued statement. After a statement fails
// the later ones are not run and carry that failure.
class BatchResults {
 public:
  Result<CommandTag> Exec(size_t i) const;
  Result<Rows> Query(size_t i) const;
  Row QueryRow(size_t i) const { return Row(Query(i)); }
  // The first failure of the batch, or Ok.
  Status Close() const;
  // Answers for a batch of n statements that could not be sent at all.
  static BatchResults Failed(size_t n, const Error& err);

 private:
  friend class Conn;
  std::vector<Result<Rows>> results_;
};

// One libpq connection in non-blocking mode. Every wait honours the context:
// when it is done, the running statement is cancelled on the server and the
// context's error is returned. After a broken connection every call fails.
class Conn : public DBTX {
 public:
  // Connects with a connection string (URL or key=value); errors carry
  // DriverError::kConnect.
  static Result<std::unique_ptr<Conn>> Connect(const Context& ctx, std::string_view conn_string);
  // Connects with libpq keywords and values (the pool's form); with
  // expand_dbname a dbname value may itself be a connection string.
  static Result<std::unique_ptr<Conn>> ConnectParams(
      const Context& ctx, const std::vector<std::pair<std::string, std::string>>& params,
      bool expand_dbname = false);
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // One statement with parameters ($1, $2, ...), extended protocol.
  Result<CommandTag> Exec(const Context& ctx, std::string_view sql,
                          const Params& args = {}) override;
  Result<Rows> Query(const Context& ctx, std::string_view sql, const Params& args = {}) override;
  // A text of any number of statements, simple protocol, no parameters; the
  // first failing statement's error is returned.
  Status ExecSimple(const Context& ctx, std::string_view sql);
  // All statements in one pipeline and one round trip.
  BatchResults SendBatch(const Context& ctx, const Batch& batch);
  // Prepares a named statement (checks it against the schema).
  Status Prepare(const Context& ctx, const std::string& name, std::string_view sql);
  Status Ping(const Context& ctx);

  // A SCRAM-SHA-256 verifier for `password`, made here on the client, so
  // the clear password never reaches the server or its logs.
  Result<std::string> EncryptPassword(const std::string& password, const std::string& user);

  bool Broken() const;
  // Whether a connection that sat idle can still be used, seen without
  // waiting: false when anything arrived unasked. A server that went away
  // leaves its goodbye and the end of the stream on the socket, which
  // PQstatus shows only once a statement is tried; this sees them first,
  // and marks the connection broken.
  bool Healthy();
  // True iff no transaction is open (and nothing is running).
  bool Idle() const;
  std::string User() const;
  std::string DatabaseName() const;
  void Close();

 private:
  friend class Listener;  // waits on the socket for notifications
  Conn() = default;
  struct Op;
  Status Flush(Op& op);
  Status CheckContext(Op& op);
  static int Slice(const Op& op);
  Status AwaitResult(Op& op);
  Status Begin(Op& op);
  Result<std::vector<std::shared_ptr<pg_result>>> CollectOne(Op& op);
  // Sends with `send` (a libpq send call) and reads every result of it.
  Result<std::vector<std::shared_ptr<pg_result>>> RoundTrip(const Context& ctx,
                                                            const std::function<int()>& send);
  static Rows RowsOf(std::shared_ptr<pg_result> res);
  Result<Rows> RunParams(const Context& ctx, std::string_view sql, const Params& args);
  Error BrokenError(std::string_view what);

  pg_conn* pg_ = nullptr;
  pg_cancel* cancel_ = nullptr;
  bool broken_ = false;
};

// The error a failed result stands for: a PgError when the server sent a
// SQLSTATE, a DriverError otherwise.
Error ResultError(pg_result* res, pg_conn* conn);

}  // namespace korvel::store
