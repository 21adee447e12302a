/*
 * Runs SQL over one non-blocking libpq connection, so that a context's deadline or cancellation is
 * noticed while the server is working. A single call goes through RoundTrip, which checks, sends,
 * flushes and collects; OneAnswer and RowsOf then turn the raw results into an error or into rows.
 * SendBatch uses the same waiting code but sends its statements as a pipeline. Cancellation state
 * lives in an Op for the length of one call, while broken_ stays with the connection and makes
 * later calls fail in Begin. Rows share ownership of the libpq result and can outlive the
 * connection.
 */
#include "store/conn.h"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>

namespace korvel::store {

namespace {

using SteadyClock = std::chrono::steady_clock;

// How long a wait sleeps before it looks at the context again, and how long
// a cancelled statement may take to give its answer before the connection
// is given up.
constexpr int kSliceMs = 50;
constexpr std::chrono::seconds kCancelGrace{10};

// libpq ends its messages with a newline, which would otherwise land in the middle of a longer
// error text. Null gives an empty string.
std::string Trimmed(const char* s) {
  std::string out = s ? s : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ' || out.back() == '\r'))
    out.pop_back();
  return out;
}

int SliceMs(const Context& ctx) {
  int ms = kSliceMs;
  if (auto d = ctx.Deadline()) {
    // Rounded up, so that 0.4 ms left sleeps 1 ms instead of spinning with a zero timeout. 200 ms
    // left gives 50, and a deadline already past gives 0, so the caller looks at the context at
    // once.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*d - Context::Clock::now()).count();
    ms = static_cast<int>(std::clamp<int64_t>(left, 0, kSliceMs));
  }
  return ms;
}

// Waits up to timeout_ms for the events; returns the events seen (0 on a
// timeout or an interrupted wait).
short WaitFd(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  int n = ::poll(&p, 1, timeout_ms);
  // revents can hold POLLERR or POLLHUP although nobody asked for them, which is why callers test
  // for these too.
  return n > 0 ? p.revents : 0;
}

// PQclear runs when the last holder lets go, be that a result list or a Rows.
std::shared_ptr<pg_result> Own(PGresult* r) { return std::shared_ptr<pg_result>(r, PQclear); }

// libpq prints notices to stderr by default; this drops them.
void IgnoreNotice(void*, const char*) {}

// This and ClosedError pass true and arise before a statement of the call has gone out.
// ProtocolError and BrokenError pass false, as they can also come after one was sent.
Error ConnectError(std::string text, std::vector<Error> wraps = {}) {
  return Error::Typed(std::move(text), DriverError{DriverError::Kind::kConnect, true},
                      std::move(wraps));
}

Error ClosedError() {
  return Error::Typed("conn closed", DriverError{DriverError::Kind::kClosed, true});
}

Error ProtocolError(std::string text) {
  return Error::Typed(std::move(text), DriverError{DriverError::Kind::kProtocol, false});
}

}  // namespace

// Reads the digits at the end of the tag: "INSERT 0 5" gives 5, "UPDATE 3" gives 3, and "CREATE
// TABLE" or an empty tag gives 0.
int64_t CommandTag::RowsAffected() const {
  size_t i = text.size();
  while (i > 0 && text[i - 1] >= '0' && text[i - 1] <= '9') --i;
  if (i == text.size()) return 0;
  return std::strtoll(text.c_str() + i, nullptr, 10);
}

// --- Rows -------------------------------------------------------------------

bool Rows::Next() {
  if (row_ + 1 >= rows_) {
    // Parks the cursor behind the last row, so At returns an empty Field and further calls keep
    // returning false.
    row_ = rows_;
    return false;
  }
  ++row_;
  return true;
}

int Rows::FieldCount() const { return fields_; }

std::string_view Rows::FieldName(int col) const {
  const char* n = res_ ? PQfname(res_.get(), col) : nullptr;
  return n ? n : "";
}

uint32_t Rows::FieldType(int col) const { return col >= 0 && col < fields_ ? types_[col] : 0; }

// The data is a view into the libpq result, so it is valid only while a Rows that shares this
// result is alive.
Field Rows::At(int col) const {
  if (row_ < 0 || row_ >= rows_ || col < 0 || col >= fields_) return Field{};
  pg_result* r = res_.get();
  Field f;
  f.type = types_[col];
  // Only an empty value can be NULL, which saves a call for the others.
  int len = PQgetlength(r, row_, col);
  f.null = len == 0 && PQgetisnull(r, row_, col);
  if (!f.null) f.data = std::string_view(PQgetvalue(r, row_, col), len);
  return f;
}

// Wraps the cause as well as quoting it, so callers can still examine the original error.
Status Rows::ScanError(int col, const Error& err) const {
  return Fail(Error::Wrapped(
      fmt::format("can't scan into dest[{}] (col: {}): {}", col, FieldName(col), err.text()), err));
}

Status Rows::CountMismatch(size_t dests) const {
  return Fail(
      fmt::format("number of field descriptions must equal number of destinations, got {} and {}",
                  FieldCount(), dests));
}

// --- BatchResults -------------------------------------------------------------

Result<Rows> BatchResults::Query(size_t i) const {
  if (i >= results_.size()) return Fail(ProtocolError("batch: no statement " + std::to_string(i)));
  return results_[i];
}

Result<CommandTag> BatchResults::Exec(size_t i) const {
  Result<Rows> r = Query(i);
  if (!r) return Fail(r.error());
  return r->Tag();
}

BatchResults BatchResults::Failed(size_t n, const Error& err) {
  BatchResults out;
  // Fills every slot, so that asking for any statement of the batch gives the same error.
  out.results_.assign(n, Fail(err));
  return out;
}

// Reports the first failure in statement order; it releases nothing.
Status BatchResults::Close() const {
  for (const Result<Rows>& r : results_)
    if (!r) return Fail(r.error());
  return Ok();
}

// --- errors -------------------------------------------------------------------

Error ResultError(pg_result* res, pg_conn* conn) {
  const char* code = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  // A SQLSTATE means that the server reported the error, which becomes a PgError. Errors made by
  // libpq itself, such as a lost connection, carry none and become a DriverError below.
  if (code && *code) {
    auto field = [&](int f) {
      const char* v = PQresultErrorField(res, f);
      return std::string(v ? v : "");
    };
    PgError pe;
    // The plain severity is translated according to lc_messages, so the untranslated one is
    // preferred; servers too old to send it leave it empty.
    pe.severity = field(PG_DIAG_SEVERITY_NONLOCALIZED);
    if (pe.severity.empty()) pe.severity = field(PG_DIAG_SEVERITY);
    pe.sqlstate = code;
    pe.message = field(PG_DIAG_MESSAGE_PRIMARY);
    pe.detail = field(PG_DIAG_MESSAGE_DETAIL);
    pe.hint = field(PG_DIAG_MESSAGE_HINT);
    pe.constraint = field(PG_DIAG_CONSTRAINT_NAME);
    pe.table = field(PG_DIAG_TABLE_NAME);
    pe.column = field(PG_DIAG_COLUMN_NAME);
    pe.schema = field(PG_DIAG_SCHEMA_NAME);
    std::string text = fmt::format("{}: {} (SQLSTATE {})", pe.severity, pe.message, pe.sqlstate);
    return Error::Typed(std::move(text), std::move(pe));
  }
  std::string msg = Trimmed(PQresultErrorMessage(res));
  if (msg.empty() && conn) msg = Trimmed(PQerrorMessage(conn));
  bool bad = conn && PQstatus(conn) == CONNECTION_BAD;
  return Error::Typed(
      msg.empty() ? "unknown database error" : msg,
      DriverError{bad ? DriverError::Kind::kNetwork : DriverError::Kind::kProtocol, false});
}

// --- Conn -------------------------------------------------------------------

struct Conn::Op {
  const Context& ctx;
  // Set once by CheckContext, together with cancel_err and give_up; those two mean nothing before
  // that.
  bool cancelled = false;
  std::optional<Error> cancel_err;
  SteadyClock::time_point give_up{};
};

Result<std::unique_ptr<Conn>> Conn::Connect(const Context& ctx, std::string_view conn_string) {
  // With expansion on, libpq parses a dbname value that is a URL or a keyword string as a whole
  // set of connection parameters.
  return ConnectParams(ctx, {{"dbname", std::string(conn_string)}}, true);
}

Result<std::unique_ptr<Conn>> Conn::ConnectParams(
    const Context& ctx, const std::vector<std::pair<std::string, std::string>>& params,
    bool expand_dbname) {
  KORVEL_TRY(ctx.Err());
  // These arrays only borrow the strings in params; libpq makes its own copies during
  // PQconnectStartParams.
  std::vector<const char*> kw, vals;
  for (const auto& [k, v] : params) {
    kw.push_back(k.c_str());
    vals.push_back(v.c_str());
  }
  // Stands last because a later keyword overrides an earlier one, including one that came from the
  // expanded dbname.
  kw.push_back("client_encoding");
  vals.push_back("UTF8");
  kw.push_back(nullptr);
  vals.push_back(nullptr);
  PGconn* c = PQconnectStartParams(kw.data(), vals.data(), expand_dbname ? 1 : 0);
  if (!c) return Fail(ConnectError("out of memory for a connection"));
  // Frees the handle on failure, but only until conn owns it. After that the destructor does so,
  // and calling this too would finish the handle twice.
  auto give_up = [&](Error e) -> Result<std::unique_ptr<Conn>> {
    PQfinish(c);
    return Fail(std::move(e));
  };
  if (PQstatus(c) == CONNECTION_BAD) return give_up(ConnectError(Trimmed(PQerrorMessage(c))));
  // libpq asks for the first wait to be for writing, as if PQconnectPoll had just returned this
  // value.
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) return give_up(ConnectError(Trimmed(PQerrorMessage(c))));
    short want = st == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    // The socket is fetched anew on each pass, since libpq may open another one when it moves on
    // to the next address.
    short got = WaitFd(PQsocket(c), want, SliceMs(ctx));
    if (ctx.Done()) {
      Error why = ctx.Err().error();
      return give_up(ConnectError("failed to connect: " + why.text(), {why}));
    }
    // Called only when the socket is ready; after a timeout the same wait is repeated.
    if (got) st = PQconnectPoll(c);
  }
  std::unique_ptr<Conn> conn(new Conn());
  conn->pg_ = c;
  PQsetNoticeProcessor(c, IgnoreNotice, nullptr);
  // In blocking mode a large send could stall inside libpq, where the context is never looked at.
  if (PQsetnonblocking(c, 1) != 0) return Fail(ConnectError(Trimmed(PQerrorMessage(c))));
  conn->cancel_ = PQgetCancel(c);
  return conn;
}

Conn::~Conn() { Close(); }

// Can be called again, as the destructor does after an explicit Close: the pointers are nulled,
// and broken_ makes later calls fail as closed.
void Conn::Close() {
  if (cancel_) PQfreeCancel(cancel_);
  cancel_ = nullptr;
  if (pg_) PQfinish(pg_);
  pg_ = nullptr;
  broken_ = true;
}

bool Conn::Broken() const { return broken_ || !pg_ || PQstatus(pg_) == CONNECTION_BAD; }

bool Conn::Healthy() {
  if (Broken() || !Idle()) return false;
  // Readable while nothing was asked: the server's last words, the end of
  // the stream, or both. Nothing else is expected on an idle connection of
  // the pool (it listens to nothing), so any of it ends the connection; a
  // mistaken end costs no more than a new connection.
  if (WaitFd(PQsocket(pg_), POLLIN, 0) == 0) return true;
  broken_ = true;
  return false;
}

// False while a statement is running and also inside an open or failed transaction.
bool Conn::Idle() const { return pg_ && PQtransactionStatus(pg_) == PQTRANS_IDLE; }

std::string Conn::User() const { return pg_ ? PQuser(pg_) : ""; }

std::string Conn::DatabaseName() const { return pg_ ? PQdb(pg_) : ""; }

// Also marks the connection broken, so building this error has a lasting effect. The given text is
// used only when libpq has no message.
Error Conn::BrokenError(std::string_view what) {
  broken_ = true;
  std::string msg = pg_ ? Trimmed(PQerrorMessage(pg_)) : "";
  if (msg.empty()) msg = std::string(what);
  return Error::Typed(std::move(msg), DriverError{DriverError::Kind::kNetwork, false});
}

Status Conn::Begin(Op& op) {
  KORVEL_TRY(op.ctx.Err());
  if (Broken()) return Fail(ClosedError());
  return Ok();
}

Status Conn::Flush(Op& op) {
  for (;;) {
    int r = PQflush(pg_);
    if (r == 0) return Ok();
    if (r < 0) return Fail(BrokenError("could not send data to server"));
    // Waits for input as well as for room to write. A server that is itself blocked sending
    // answers stops reading, and unless they are taken in, both sides would wait for ever.
    short got = WaitFd(PQsocket(pg_), POLLIN | POLLOUT, Slice(op));
    if ((got & (POLLIN | POLLERR | POLLHUP)) && !PQconsumeInput(pg_)) {
      broken_ = true;
      return Ok();  // PQgetResult reports what the server said before it went
    }
    KORVEL_TRY(CheckContext(op));
  }
}

// PQgetResult blocks while the connection is busy, so the waiting is done here. A failed read
// still returns Ok, with broken_ set, so that CollectOne can fetch the message libpq holds.
Status Conn::AwaitResult(Op& op) {
  while (PQisBusy(pg_)) {
    short got = WaitFd(PQsocket(pg_), POLLIN, Slice(op));
    if ((got & (POLLIN | POLLERR | POLLHUP)) && !PQconsumeInput(pg_)) {
      broken_ = true;
      return Ok();
    }
    KORVEL_TRY(CheckContext(op));
  }
  return Ok();
}

// Looks at the context between waits: the first time it is done, asks the
// server to cancel the running statement and keeps reading its answer; a
// server that does not answer within the grace period costs the connection.
Status Conn::CheckContext(Op& op) {
  if (!op.cancelled && op.ctx.Done()) {
    op.cancelled = true;
    op.cancel_err = op.ctx.Err().error();
    op.give_up = SteadyClock::now() + kCancelGrace;
    char buf[256];
    // PQcancel uses a connection of its own. If the request cannot be delivered, nothing will stop
    // the statement soon, so this connection is given up instead.
    if (!cancel_ || !PQcancel(cancel_, buf, sizeof buf)) {
      broken_ = true;
      return Fail(*op.cancel_err);
    }
  }
  if (op.cancelled && SteadyClock::now() > op.give_up) {
    broken_ = true;
    return Fail(*op.cancel_err);
  }
  return Ok();
}

// Once the deadline has passed SliceMs returns 0, and waiting for the answer to a cancel would
// become a busy loop; a full slice is used instead.
int Conn::Slice(const Op& op) { return op.cancelled ? kSliceMs : SliceMs(op.ctx); }

// Reads up to the null that ends one statement, in a pipeline too, so that the next call starts at
// the following statement.
Result<std::vector<std::shared_ptr<pg_result>>> Conn::CollectOne(Op& op) {
  std::vector<std::shared_ptr<pg_result>> out;
  for (;;) {
    KORVEL_TRY(AwaitResult(op));
    PGresult* r = PQgetResult(pg_);
    if (!r) break;
    ExecStatusType st = PQresultStatus(r);
    // Owned before the checks below, so the early return frees it too.
    out.push_back(Own(r));
    // Until the copy is finished PQgetResult would keep returning this state, so the connection is
    // given up.
    if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) {
      broken_ = true;
      return Fail(ProtocolError("COPY is not supported on this connection"));
    }
    // The answer to a sync point is not followed by a null, so reading on would go past it.
    if (st == PGRES_PIPELINE_SYNC) break;
    if (broken_ && PQstatus(pg_) == CONNECTION_BAD && st == PGRES_FATAL_ERROR) break;
  }
  // Results that arrived before the end are passed on, since they may hold the server's reason for
  // closing.
  if (out.empty() && Broken()) return Fail(BrokenError("server closed the connection"));
  return out;
}

namespace {

// Turns one statement's results into rows or its error.
Result<Rows> OneAnswer(const std::vector<std::shared_ptr<pg_result>>& results, pg_conn* conn,
                       std::shared_ptr<pg_result>* rows_out) {
  // The first error wins; otherwise the last result carries the rows.
  for (const auto& r : results)
    if (PQresultStatus(r.get()) == PGRES_FATAL_ERROR) return Fail(ResultError(r.get(), conn));
  if (results.empty()) return Fail(ProtocolError("the server sent no answer"));
  const auto& r = results.back();
  ExecStatusType st = PQresultStatus(r.get());
  if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK && st != PGRES_EMPTY_QUERY &&
      st != PGRES_SINGLE_TUPLE)
    return Fail(ProtocolError(std::string("unexpected answer: ") + PQresStatus(st)));
  *rows_out = r;
  // An empty Rows stands for success only; the real result leaves through rows_out, for RowsOf to
  // wrap.
  return Rows();
}

struct ParamArrays {
  std::vector<Oid> types;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
};

ParamArrays Arrays(const Params& args) {
  ParamArrays a;
  for (const Param& p : args) {
    a.types.push_back(p.type());
    // A null pointer is how libpq is told of an SQL NULL. The others point into args, which must
    // stay alive until the send call has copied them.
    a.values.push_back(p.null() ? nullptr : p.data().c_str());
    a.lengths.push_back(static_cast<int>(p.data().size()));
    a.formats.push_back(p.binary() ? 1 : 0);
  }
  return a;
}

}  // namespace

Result<std::vector<std::shared_ptr<pg_result>>> Conn::RoundTrip(const Context& ctx,
                                                                const std::function<int()>& send) {
  Op op{ctx};
  KORVEL_TRY(Begin(op));
  if (!send()) {
    // A dead connection is marked broken, while a refusal by libpq, for example of a second
    // statement during a running one, leaves it usable.
    if (PQstatus(pg_) == CONNECTION_BAD) return Fail(BrokenError("could not send the statement"));
    return Fail(ProtocolError(Trimmed(PQerrorMessage(pg_))));
  }
  KORVEL_TRY(Flush(op));
  auto results = KORVEL_TRY(CollectOne(op));
  // The context's error replaces whatever the server answered. The statement may still have
  // finished before the cancel arrived, so this does not prove that it had no effect.
  if (op.cancelled) return Fail(*op.cancel_err);
  return results;
}

Rows Conn::RowsOf(std::shared_ptr<pg_result> res) {
  Rows rows;
  const char* tag = PQcmdStatus(res.get());
  rows.tag_.text = tag ? tag : "";
  rows.rows_ = PQntuples(res.get());
  rows.fields_ = PQnfields(res.get());
  rows.types_.resize(rows.fields_);
  for (int i = 0; i < rows.fields_; ++i) rows.types_[i] = PQftype(res.get(), i);
  // Moved last, as the lines above still read from res.
  rows.res_ = std::move(res);
  return rows;
}

Result<Rows> Conn::RunParams(const Context& ctx, std::string_view sql, const Params& args) {
  // libpq needs a terminating zero, which a string_view does not promise.
  std::string text(sql);
  ParamArrays a = Arrays(args);
  auto results = KORVEL_TRY(RoundTrip(ctx, [&] {
    // The final 1 asks for all result columns in binary format, so the bytes in a Field have to be
    // decoded by its type.
    return PQsendQueryParams(pg_, text.c_str(), static_cast<int>(args.size()), a.types.data(),
                             a.values.data(), a.lengths.data(), a.formats.data(), 1);
  }));
  std::shared_ptr<pg_result> res;
  KORVEL_TRY(OneAnswer(results, pg_, &res));
  return RowsOf(std::move(res));
}

Result<CommandTag> Conn::Exec(const Context& ctx, std::string_view sql, const Params& args) {
  Result<Rows> r = RunParams(ctx, sql, args);
  if (!r) return Fail(r.error());
  return r->Tag();
}

Result<Rows> Conn::Query(const Context& ctx, std::string_view sql, const Params& args) {
  return RunParams(ctx, sql, args);
}

// The simple protocol takes several statements separated by semicolons, but no parameters. Rows
// are thrown away and the first error is returned.
Status Conn::ExecSimple(const Context& ctx, std::string_view sql) {
  std::string text(sql);
  auto results = KORVEL_TRY(RoundTrip(ctx, [&] { return PQsendQuery(pg_, text.c_str()); }));
  for (const auto& r : results)
    if (PQresultStatus(r.get()) == PGRES_FATAL_ERROR) return Fail(ResultError(r.get(), pg_));
  return Ok();
}

Status Conn::Prepare(const Context& ctx, const std::string& name, std::string_view sql) {
  std::string text(sql);
  auto results = KORVEL_TRY(
      RoundTrip(ctx, [&] { return PQsendPrepare(pg_, name.c_str(), text.c_str(), 0, nullptr); }));
  std::shared_ptr<pg_result> res;
  KORVEL_TRY(OneAnswer(results, pg_, &res));
  return Ok();
}

// A lone comment is an empty query: it makes the full round trip without running anything.
Status Conn::Ping(const Context& ctx) { return ExecSimple(ctx, "-- ping"); }

BatchResults Conn::SendBatch(const Context& ctx, const Batch& batch) {
  BatchResults out;
  size_t n = batch.items_.size();
  // Tops the answers up to n, so each statement of the batch has one on every path out.
  auto fail_rest = [&](const Error& e) {
    while (out.results_.size() < n) out.results_.push_back(Fail(e));
  };
  Op op{ctx};
  if (Status st = Begin(op); !st) {
    fail_rest(st.error());
    return out;
  }
  if (n == 0) return out;
  if (!PQenterPipelineMode(pg_)) {
    fail_rest(ProtocolError(Trimmed(PQerrorMessage(pg_))));
    return out;
  }
  size_t sent = 0;
  std::optional<Error> send_err;
  for (const Batch::Item& item : batch.items_) {
    ParamArrays a = Arrays(item.args);
    if (!PQsendQueryParams(pg_, item.sql.c_str(), static_cast<int>(item.args.size()),
                           a.types.data(), a.values.data(), a.lengths.data(), a.formats.data(),
                           1)) {
      send_err = PQstatus(pg_) == CONNECTION_BAD ? BrokenError("could not send the batch")
                                                 : ProtocolError(Trimmed(PQerrorMessage(pg_)));
      // The statements already sent still run; this one and those after it get send_err in finish.
      break;
    }
    ++sent;
  }
  std::optional<Error> first_err;
  auto finish = [&]() {
    // Only a working connection has to leave pipeline mode; a broken one is not used again.
    if (!broken_) PQexitPipelineMode(pg_);
    if (op.cancelled) {
      // A cancelled batch reports the context's error for all its statements, even those already
      // answered.
      out.results_.clear();
      fail_rest(*op.cancel_err);
    } else {
      fail_rest(send_err ? *send_err : first_err ? *first_err : ProtocolError("batch: not run"));
    }
  };
  // The sync makes the server send its answers and marks where it resumes after an error. Without
  // explicit transaction commands, the statements before it run as one transaction.
  if (!PQpipelineSync(pg_)) {
    broken_ = true;
    send_err = BrokenError("could not send the batch");
    finish();
    return out;
  }
  if (Status st = Flush(op); !st) {
    send_err = st.error();
    finish();
    return out;
  }
  for (size_t i = 0; i < sent; ++i) {
    Result<std::vector<std::shared_ptr<pg_result>>> results = CollectOne(op);
    if (!results) {
      send_err = results.error();
      finish();
      return out;
    }
    bool aborted =
        !results->empty() && PQresultStatus(results->front().get()) == PGRES_PIPELINE_ABORTED;
    // After an error the server skips everything up to the sync. If the second of three statements
    // fails, the slots hold rows, the error, and the same error again; the first slot looks fine
    // although its changes may be rolled back.
    if (aborted) {
      out.results_.push_back(Fail(first_err ? *first_err : ProtocolError("batch: not run")));
      continue;
    }
    std::shared_ptr<pg_result> res;
    Result<Rows> one = OneAnswer(*results, pg_, &res);
    if (!one) {
      if (!first_err) first_err = one.error();
      out.results_.push_back(Fail(one.error()));
      continue;
    }
    out.results_.push_back(RowsOf(std::move(res)));
  }
  // The sync point's own answer ends the pipeline.
  if (Result<std::vector<std::shared_ptr<pg_result>>> sync = CollectOne(op); !sync) {
    send_err = sync.error();
  }
  finish();
  return out;
}

Result<std::string> Conn::EncryptPassword(const std::string& password, const std::string& user) {
  if (Broken()) return Fail(ClosedError());
  // The verifier is computed on the client, so the clear password is not sent. Naming the method
  // matters: without it libpq asks the server for its password_encryption setting, which could be
  // md5.
  char* v = PQencryptPasswordConn(pg_, password.c_str(), user.c_str(), "scram-sha-256");
  if (!v) return Fail(ProtocolError(Trimmed(PQerrorMessage(pg_))));
  std::string out(v);
  // libpq allocated the string, so libpq has to free it.
  PQfreemem(v);
  return out;
}

}  // namespace korvel::store
