// The one home of Asio and Beast in the server: each connection is a
// coroutine on its own strand; handlers run on a separate worker pool.
#include "net/server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/log.h"

namespace korvel::net {

const Error kErrServerClosed = NewError("http: Server closed");

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using unix_proto = asio::local::stream_protocol;

constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
// Go's limit on a request header block.
constexpr uint32_t kHeaderLimit = 1 << 20;
constexpr size_t kWatchChunk = 4096;
// How long a closing connection keeps reading (and dropping) what the
// client still sends, so that the last answer isn't lost to a reset.
constexpr auto kLinger = std::chrono::milliseconds(500);

// The OS text of an error in its usual lower-case form.
std::string SysText(const error_code& ec) {
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && !(m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z'))
    m[0] = static_cast<char>(m[0] - 'A' + 'a');
  return m;
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

std::string HttpDate() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

// The content type given to an answer whose handler set none: plain text
// unless the body holds bytes that never appear in text.
std::string_view SniffContentType(std::string_view body) {
  for (size_t i = 0; i < body.size() && i < 512; ++i) {
    unsigned char c = static_cast<unsigned char>(body[i]);
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

std::string PeerChainPem(SSL* ssl) {
  X509* leaf = SSL_get0_peer_certificate(ssl);
  if (!leaf) return {};
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return {};
  PEM_write_bio_X509(bio, leaf);
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl)) {
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      X509* c = sk_X509_value(chain, i);
      if (X509_cmp(c, leaf) != 0) PEM_write_bio_X509(bio, c);
    }
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, n > 0 ? static_cast<size_t>(n) : 0);
  BIO_free(bio);
  return out;
}

std::string OpenSslText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Splits "host:port" as Go's SplitHostPort does for the common forms.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos)
    return Fail(fmt::format("address {}: missing port in address", addr));
  std::string_view host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Fail(fmt::format("address {}: too many colons in address", addr));
  }
  return std::pair{std::string(host), std::string(port)};
}

// Splits a request target into its decoded path and raw query; nullopt for
// a target that is not a path (or "*", or an absolute URL).
std::optional<std::pair<std::string, std::string>> SplitTarget(std::string_view t) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (t.size() >= scheme.size() && EqualFold(t.substr(0, scheme.size()), scheme)) {
      t.remove_prefix(scheme.size());
      size_t end = t.find_first_of("/?");
      t = end == std::string_view::npos ? std::string_view("/") : t.substr(end);
      break;
    }
  }
  if (t == "*") return std::pair{std::string("*"), std::string()};
  size_t hash = t.find('#');
  if (hash != std::string_view::npos) t = t.substr(0, hash);
  size_t q = t.find('?');
  std::string_view raw_path = t.substr(0, q);
  if (raw_path.empty() && q != std::string_view::npos) raw_path = "/";
  if (raw_path.empty() || raw_path.front() != '/') return std::nullopt;
  std::optional<std::string> path = PathUnescape(raw_path);
  if (!path) return std::nullopt;
  return std::pair{std::move(*path),
                   q == std::string_view::npos ? std::string() : std::string(t.substr(q + 1))};
}

// Guards posting into the io_context: once closed, nothing is posted, so a
// late Send from any thread never touches a stopped or destroyed loop.
struct Gate {
  std::mutex mu;
  bool open = true;
};

struct ConnBase {
  virtual ~ConnBase() = default;
  // Runs on the connection's strand; an empty answer aborts the connection.
  virtual void OnAnswer(std::optional<Response> answer) = 0;
  // Called by Close once the network threads have stopped.
  virtual void Abandon() = 0;
};

}  // namespace

namespace detail {

// One request's answer slot, shared by the connection and every Responder.
struct Exchange {
  enum class State { kOpen, kSent, kClosed };

  std::mutex mu;
  State state = State::kOpen;
  std::shared_ptr<Gate> gate;
  // The connection's strand, dropped as soon as the exchange ends: a
  // Responder may outlive the server, a strand may not.
  asio::any_io_executor strand;
  std::weak_ptr<ConnBase> conn;
  std::function<void()> cancel;  // ends the request's context
  std::function<void()> on_close;

  // Hands the answer (or, when empty, an abort) to the connection.
  void Deliver(std::optional<Response> answer) {
    std::function<void()> cancel_fn;
    {
      std::lock_guard lock(mu);
      if (state != State::kOpen) return;
      state = State::kSent;
      on_close = nullptr;
      cancel_fn = std::move(cancel);
      std::lock_guard gl(gate->mu);
      if (gate->open) {
        asio::post(strand, [c = conn, a = std::move(answer)]() mutable {
          if (auto p = c.lock()) p->OnAnswer(std::move(a));
        });
      }
      strand = asio::any_io_executor();
    }
    if (cancel_fn) cancel_fn();
  }

  // The connection ended before an answer was handed over.
  void Close() {
    std::function<void()> cancel_fn, close_fn;
    {
      std::lock_guard lock(mu);
      if (state != State::kOpen) return;
      state = State::kClosed;
      strand = asio::any_io_executor();
      cancel_fn = std::move(cancel);
      close_fn = std::move(on_close);
    }
    if (cancel_fn) cancel_fn();
    if (close_fn) close_fn();
  }

  bool Open() {
    std::lock_guard lock(mu);
    return state == State::kOpen;
  }
};

}  // namespace detail

void Responder::Send(Response resp) const { x_->Deliver(std::move(resp)); }

void Responder::OnClose(std::function<void()> fn) const {
  {
    std::lock_guard lock(x_->mu);
    if (x_->state == detail::Exchange::State::kSent) return;
    if (x_->state == detail::Exchange::State::kOpen) {
      x_->on_close = std::move(fn);
      return;
    }
  }
  fn();
}

struct HttpServer::Impl {
  ServerOptions opts;
  Handler sync;
  AsyncHandler async;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::atomic<bool> closed{false};

  // Declared before the io_context: connections unregister themselves when
  // the io_context destroys them.
  std::mutex mu;
  std::unordered_map<ConnBase*, std::weak_ptr<ConnBase>> conns;
  std::vector<std::function<void()>> closers;  // listeners, run by Close
  bool close_done = false;
  std::condition_variable done_cv;
  std::mutex close_mu;  // serialises Close

  asio::thread_pool workers;
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<std::thread> io_threads;

  explicit Impl(ServerOptions o)
      : opts(std::move(o)),
        workers(static_cast<size_t>(std::max(1, opts.worker_threads))),
        ioc(std::max(1, opts.io_threads)),
        work(asio::make_work_guard(ioc)) {
    for (int i = 0; i < std::max(1, opts.io_threads); ++i)
      io_threads.emplace_back([this] { ioc.run(); });
  }

  void Register(const std::shared_ptr<ConnBase>& c) {
    std::lock_guard lock(mu);
    conns.emplace(c.get(), c);
  }
  void Unregister(ConnBase* c) {
    std::lock_guard lock(mu);
    conns.erase(c);
  }

  void Dispatch(Request req, std::shared_ptr<detail::Exchange> x) {
    asio::post(workers, [this, req = std::move(req), x = std::move(x)]() {
      if (closed || !x->Open()) return;
      Responder r(x);
      try {
        if (sync) {
          r.Send(sync(req));
        } else {
          async(req, r);
        }
      } catch (const std::exception& e) {
        Logf("http: panic serving {}: {}", req.remote_addr, e.what());
        x->Deliver(std::nullopt);
      } catch (...) {
        Logf("http: panic serving {}", req.remote_addr);
        x->Deliver(std::nullopt);
      }
    });
  }

  void Fatal(Error err) {
    if (closed) return;
    if (opts.on_fatal) opts.on_fatal(err);
  }

  void Close();
  Result<uint16_t> ListenTcp(std::string_view addr, std::shared_ptr<ssl::context> tls);
  Status ListenUnix(const std::string& path, std::optional<unsigned> mode);
};

namespace {

using Impl = HttpServer::Impl;

// A byte stream of any of the three kinds (TCP, local socket, TLS over TCP)
// behind one type, so that the HTTP reading and writing code is compiled
// once rather than once per kind.
class AnyStream {
 public:
  using executor_type = asio::any_io_executor;
  using IoHandler = asio::any_completion_handler<void(error_code, size_t)>;
  using DoneHandler = asio::any_completion_handler<void(error_code)>;
  // Most buffers one write hands down; the HTTP writer copes with short writes.
  static constexpr size_t kMaxWriteBuffers = 16;
  using WriteBuffers = std::array<asio::const_buffer, kMaxWriteBuffers>;

  struct Kind {
    virtual ~Kind() = default;
    virtual executor_type Executor() = 0;
    virtual void Handshake(DoneHandler h) = 0;
    virtual void ReadSome(asio::mutable_buffer b, IoHandler h) = 0;
    virtual void WriteSome(WriteBuffers b, size_t n, IoHandler h) = 0;
    // Reads the socket under any TLS layer (for dropping input at close).
    virtual void ReadRaw(asio::mutable_buffer b, IoHandler h) = 0;
    virtual void ShutdownSend(error_code& ec) = 0;
    virtual void Close() = 0;
    virtual std::string PeerChain() = 0;
  };

  explicit AnyStream(std::unique_ptr<Kind> k) : k_(std::move(k)) {}

  executor_type get_executor() { return k_->Executor(); }
  Kind& kind() { return *k_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& bufs, Token&& token) {
    asio::mutable_buffer first;
    for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
      if (asio::mutable_buffer(*it).size() != 0) {
        first = *it;
        break;
      }
    }
    return asio::async_initiate<Token, void(error_code, size_t)>(
        [this](auto h, asio::mutable_buffer b) { k_->ReadSome(b, IoHandler(std::move(h))); }, token,
        first);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& bufs, Token&& token) {
    WriteBuffers out;
    size_t n = 0;
    for (auto it = asio::buffer_sequence_begin(bufs);
         it != asio::buffer_sequence_end(bufs) && n < kMaxWriteBuffers; ++it) {
      asio::const_buffer b(*it);
      if (b.size() != 0) out[n++] = b;
    }
    return asio::async_initiate<Token, void(error_code, size_t)>(
        [this](auto h, WriteBuffers b, size_t count) {
          k_->WriteSome(b, count, IoHandler(std::move(h)));
        },
        token, out, n);
  }

  template <class Token>
  auto AsyncHandshake(Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [this](auto h) { k_->Handshake(DoneHandler(std::move(h))); }, token);
  }

  template <class Token>
  auto AsyncReadRaw(asio::mutable_buffer b, Token&& token) {
    return asio::async_initiate<Token, void(error_code, size_t)>(
        [this](auto h, asio::mutable_buffer mb) { k_->ReadRaw(mb, IoHandler(std::move(h))); },
        token, b);
  }

 private:
  std::unique_ptr<Kind> k_;
};

template <class Socket>
class PlainKind final : public AnyStream::Kind {
 public:
  explicit PlainKind(Socket s) : s_(std::move(s)) {}
  AnyStream::executor_type Executor() override { return s_.get_executor(); }
  void Handshake(AnyStream::DoneHandler h) override {
    asio::post(s_.get_executor(), [h = std::move(h)]() mutable { std::move(h)(error_code()); });
  }
  void ReadSome(asio::mutable_buffer b, AnyStream::IoHandler h) override {
    s_.async_read_some(b, std::move(h));
  }
  void WriteSome(AnyStream::WriteBuffers b, size_t n, AnyStream::IoHandler h) override {
    s_.async_write_some(std::span<const asio::const_buffer>(b.data(), n), std::move(h));
  }
  void ReadRaw(asio::mutable_buffer b, AnyStream::IoHandler h) override {
    s_.async_read_some(b, std::move(h));
  }
  void ShutdownSend(error_code& ec) override { s_.shutdown(asio::socket_base::shutdown_send, ec); }
  void Close() override {
    error_code ec;
    s_.close(ec);
  }
  std::string PeerChain() override { return {}; }

 private:
  Socket s_;
};

class TlsKind final : public AnyStream::Kind {
 public:
  TlsKind(tcp::socket s, ssl::context& ctx) : s_(std::move(s), ctx) {}
  AnyStream::executor_type Executor() override { return s_.get_executor(); }
  void Handshake(AnyStream::DoneHandler h) override {
    s_.async_handshake(ssl::stream_base::server, std::move(h));
  }
  void ReadSome(asio::mutable_buffer b, AnyStream::IoHandler h) override {
    s_.async_read_some(b, std::move(h));
  }
  void WriteSome(AnyStream::WriteBuffers b, size_t n, AnyStream::IoHandler h) override {
    s_.async_write_some(std::span<const asio::const_buffer>(b.data(), n), std::move(h));
  }
  void ReadRaw(asio::mutable_buffer b, AnyStream::IoHandler h) override {
    s_.next_layer().async_read_some(b, std::move(h));
  }
  void ShutdownSend(error_code& ec) override {
    s_.next_layer().shutdown(asio::socket_base::shutdown_send, ec);
  }
  void Close() override {
    error_code ec;
    s_.next_layer().close(ec);
  }
  std::string PeerChain() override { return PeerChainPem(s_.native_handle()); }

 private:
  ssl::stream<tcp::socket> s_;
};

// One client connection: reads requests one after another, hands each to the
// worker pool and writes the answers in order. Everything but Abandon runs on
// the connection's strand.
class Conn final : public ConnBase, public std::enable_shared_from_this<Conn> {
 public:
  Conn(Impl* srv, std::unique_ptr<AnyStream::Kind> kind, std::string remote, bool local)
      : srv_(srv),
        stream_(std::move(kind)),
        wake_(stream_.get_executor()),
        deadline_(stream_.get_executor()),
        remote_(std::move(remote)),
        local_(local) {}

  ~Conn() override {
    if (x_) x_->Close();
    srv_->Unregister(this);
  }

  static asio::awaitable<void> Run(std::shared_ptr<Conn> self) { co_await self->Serve(); }

  void OnAnswer(std::optional<Response> answer) override {
    answer_ = std::move(answer);
    answered_ = true;
    wake_.cancel();
  }

  void Abandon() override { CloseNow(); }

 private:
  asio::awaitable<void> Serve() {
    ArmDeadline(srv_->opts.header_timeout);
    auto [hec] = co_await stream_.AsyncHandshake(kTok);
    Disarm();
    if (hec) {
      CloseNow();
      co_return;
    }
    peer_chain_ = stream_.kind().PeerChain();
    bool linger = false;
    for (;;) {
      int next = co_await ServeOne();
      if (next == kContinue) continue;
      linger = next == kCloseAfterAnswer;
      break;
    }
    if (linger) co_await Linger();
    CloseNow();
  }

  enum { kContinue, kCloseAfterAnswer, kCloseNow };

  // Serves one request; says how the connection goes on.
  asio::awaitable<int> ServeOne() {
    bhttp::request_parser<bhttp::string_body> p;
    p.header_limit(kHeaderLimit);
    p.body_limit(srv_->opts.max_body_bytes);

    ArmDeadline(srv_->opts.header_timeout);
    auto [ec, n] = co_await bhttp::async_read_header(stream_, buf_, p, kTok);
    Disarm();
    if (ec) co_return co_await AnswerReadError(ec);
    if (EqualFold(std::string_view(p.get()[bhttp::field::expect]), "100-continue") &&
        !p.is_done()) {
      static constexpr std::string_view kContinue100 = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [wec, wn] = co_await asio::async_write(stream_, asio::buffer(kContinue100), kTok);
      if (wec) co_return kCloseNow;
    }
    if (!p.is_done()) {
      auto [bec, bn] = co_await bhttp::async_read(stream_, buf_, p, kTok);
      if (bec) co_return co_await AnswerReadError(bec);
    }

    bhttp::request<bhttp::string_body> m = p.release();
    Request req;
    req.method = std::string(m.method_string());
    req.target = std::string(m.target());
    auto split = SplitTarget(req.target);
    if (!split) co_return co_await WritePlainError(400, "400 Bad Request");
    req.path = std::move(split->first);
    req.query = std::move(split->second);
    for (const auto& f : m) req.headers.Add(f.name_string(), f.value());
    req.body = std::move(m.body());
    req.remote_addr = remote_;
    req.local_socket = local_;
    req.tls_peer_chain_pem = peer_chain_;
    auto [ctx, cancel] = Context::Background().WithCancel();
    req.ctx = ctx;
    const bool head = m.method() == bhttp::verb::head;
    bool keep = m.keep_alive();
    const unsigned version = m.version();

    auto x = std::make_shared<detail::Exchange>();
    x->gate = srv_->gate;
    x->strand = stream_.get_executor();
    x->conn = weak_from_this();
    x->cancel = std::move(cancel);
    x_ = x;
    answered_ = false;
    answer_.reset();
    srv_->Dispatch(std::move(req), x);

    // Wait for the answer, watching the connection so that a client that
    // goes away ends the request at once. Once bytes of a next request are
    // buffered (pipelining) there is nothing more to watch for.
    if (buf_.size() == 0) StartWatch();
    while (!answered_) {
      if (watch_done_) {
        watch_done_ = false;
        if (watch_ec_) co_return kCloseNow;  // CloseNow closes the exchange
        continue;
      }
      co_await Sleep();
    }
    x_.reset();
    if (!answer_) co_return kCloseNow;

    Response& a = *answer_;
    if (EqualFold(a.headers.Get("Connection"), "close")) keep = false;
    auto [wec] = co_await WriteResponse(a, version, keep, head);
    if (wec) co_return kCloseNow;
    if (!keep) co_return kCloseAfterAnswer;

    // The watch read may still be pending: it now waits for the next request,
    // under the idle limit.
    if (watch_pending_) {
      ArmDeadline(srv_->opts.header_timeout);
      while (!watch_done_) co_await Sleep();
      Disarm();
    }
    if (watch_done_) {
      watch_done_ = false;
      if (watch_ec_) co_return kCloseNow;
    }
    co_return kContinue;
  }

  // Answers what a failed read of a request calls for.
  asio::awaitable<int> AnswerReadError(const error_code& ec) {
    if (ec == bhttp::error::body_limit)
      co_return co_await WritePlainError(413, "request body too large");
    if (ec == bhttp::error::header_limit)
      co_return co_await WritePlainError(431, "431 Request Header Fields Too Large");
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
        ec != bhttp::error::buffer_overflow)
      co_return co_await WritePlainError(400, "400 Bad Request");
    co_return kCloseNow;
  }

  asio::awaitable<int> WritePlainError(int status, std::string_view text) {
    Response r = MakeResponse(status, "text/plain; charset=utf-8", std::string(text) + "\n");
    auto [ec] = co_await WriteResponse(r, 11, false, false);
    co_return ec ? kCloseNow : kCloseAfterAnswer;
  }

  asio::awaitable<std::tuple<error_code>> WriteResponse(Response& a, unsigned version, bool keep,
                                                        bool head) {
    bhttp::response<bhttp::string_body> res;
    res.version(version);
    res.result(a.status >= 100 && a.status <= 999 ? static_cast<unsigned>(a.status) : 500u);
    bool typed = false, dated = false;
    for (const auto& [name, value] : a.headers.fields()) {
      if (EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding") ||
          EqualFold(name, "Connection"))
        continue;
      typed = typed || EqualFold(name, "Content-Type");
      dated = dated || EqualFold(name, "Date");
      res.insert(name, value);
    }
    const unsigned s = res.result_int();
    const bool no_body = s < 200 || s == 204 || s == 304;
    if (no_body) a.body.clear();
    if (!typed && !a.body.empty()) res.set(bhttp::field::content_type, SniffContentType(a.body));
    if (!dated) res.set(bhttp::field::date, HttpDate());
    res.body() = std::move(a.body);
    res.keep_alive(keep);
    res.prepare_payload();
    bhttp::response_serializer<bhttp::string_body> sr(res);
    if (head) {
      auto [ec, n] = co_await bhttp::async_write_header(stream_, sr, kTok);
      co_return std::tuple{ec};
    }
    auto [ec, n] = co_await bhttp::async_write(stream_, sr, kTok);
    co_return std::tuple{ec};
  }

  // One read into the buffer while a handler runs: bytes of a pipelined
  // request are kept, an end or error means the client went away.
  void StartWatch() {
    watch_pending_ = true;
    watch_done_ = false;
    stream_.async_read_some(buf_.prepare(kWatchChunk),
                            [self = shared_from_this()](error_code ec, size_t n) {
                              self->buf_.commit(n);
                              self->watch_pending_ = false;
                              self->watch_done_ = true;
                              self->watch_ec_ = ec;
                              self->wake_.cancel();
                            });
  }

  // Waits until an answer or the watch read wakes the connection.
  asio::awaitable<void> Sleep() {
    wake_.expires_at(asio::steady_timer::time_point::max());
    co_await wake_.async_wait(kTok);
  }

  // Closes the socket when the time runs out, which fails the pending I/O.
  // The generation keeps a firing that raced with Disarm from closing.
  void ArmDeadline(std::chrono::milliseconds d) {
    uint64_t gen = ++deadline_gen_;
    deadline_.expires_after(d);
    deadline_.async_wait([self = shared_from_this(), gen](error_code ec) {
      if (!ec && gen == self->deadline_gen_) self->stream_.kind().Close();
    });
  }

  void Disarm() {
    ++deadline_gen_;
    deadline_.cancel();
  }

  asio::awaitable<void> Linger() {
    error_code ec;
    stream_.kind().ShutdownSend(ec);
    if (ec) co_return;
    ArmDeadline(std::chrono::duration_cast<std::chrono::milliseconds>(kLinger));
    char scratch[4096];
    for (;;) {
      auto [rec, n] = co_await stream_.AsyncReadRaw(asio::buffer(scratch), kTok);
      if (rec) break;
    }
    Disarm();
  }

  void CloseNow() {
    if (x_) x_->Close();
    stream_.kind().Close();
  }

  Impl* srv_;
  AnyStream stream_;
  beast::flat_buffer buf_;
  asio::steady_timer wake_;
  asio::steady_timer deadline_;
  uint64_t deadline_gen_ = 0;
  std::string remote_;
  bool local_;
  std::string peer_chain_;
  std::shared_ptr<detail::Exchange> x_;  // the request being answered
  bool answered_ = false;
  std::optional<Response> answer_;
  bool watch_pending_ = false;
  bool watch_done_ = false;
  error_code watch_ec_;
};

bool TemporaryAcceptError(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EINTR:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EAGAIN:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

// Accepts connections until the listener is closed. A persistent failure is
// reported once as fatal; running out of descriptors is waited out.
template <class Acceptor, class Start>
asio::awaitable<void> AcceptLoop(Impl* srv, std::shared_ptr<Acceptor> acc, std::string what,
                                 Start start) {
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    auto strand = asio::make_strand(srv->ioc);
    typename Acceptor::protocol_type::socket sock(strand);
    auto [ec] = co_await acc->async_accept(sock, kTok);
    if (srv->closed || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      if (TemporaryAcceptError(ec)) {
        asio::steady_timer t(srv->ioc);
        t.expires_after(backoff);
        co_await t.async_wait(kTok);
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        continue;
      }
      srv->Fatal(Error::New(fmt::format("accept {}: {}", what, SysText(ec))));
      co_return;
    }
    backoff = std::chrono::milliseconds(5);
    start(std::move(sock));
  }
}

void StartConn(Impl* srv, std::unique_ptr<AnyStream::Kind> kind, std::string remote, bool local) {
  auto ex = kind->Executor();
  auto c = std::make_shared<Conn>(srv, std::move(kind), std::move(remote), local);
  srv->Register(c);
  asio::co_spawn(ex, Conn::Run(std::move(c)), asio::detached);
}

Result<std::shared_ptr<ssl::context>> MakeTlsContext(const TlsConfig& cfg) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* c = ctx->native_handle();
  ERR_clear_error();
  if (SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION) != 1)
    return Fail("net: tls: " + OpenSslText());
  error_code ec;
  ctx->use_certificate_chain(asio::buffer(cfg.cert_pem), ec);
  if (ec) return Fail("net: tls: certificate: " + ec.message());
  ctx->use_private_key(asio::buffer(cfg.key_pem), ssl::context::pem, ec);
  if (ec) return Fail("net: tls: private key: " + ec.message());
  if (SSL_CTX_check_private_key(c) != 1)
    return Fail("net: tls: private key does not match certificate");
  ssl::verify_mode mode = ssl::verify_none;
  if (!cfg.client_ca_pem.empty()) {
    ctx->add_certificate_authority(asio::buffer(cfg.client_ca_pem), ec);
    if (ec) return Fail("net: tls: client CA: " + ec.message());
    mode = ssl::verify_peer;
    if (cfg.require_client_cert) mode |= ssl::verify_fail_if_no_peer_cert;
  } else if (cfg.require_client_cert) {
    return Fail("net: tls: client certificates required but no client CA given");
  }
  ctx->set_verify_mode(mode, ec);
  if (ec) return Fail("net: tls: " + ec.message());
  return ctx;
}

}  // namespace

Result<uint16_t> Impl::ListenTcp(std::string_view addr, std::shared_ptr<ssl::context> tls) {
  if (closed) return Fail(kErrServerClosed);
  auto fail = [&](std::string_view op, const error_code& ec) {
    return Fail(fmt::format("listen tcp {}: {}: {}", addr, op, SysText(ec)));
  };
  auto hp = SplitHostPort(addr);
  if (!hp) return Fail(Error::Prefix("listen tcp", hp.error()));
  auto& [host, port_text] = *hp;
  // An empty host is every address, both families when the system has IPv6;
  // a name listens on one of its addresses, IPv4 first.
  error_code ec;
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(host.empty() ? std::string("::") : host, port_text,
                                  tcp::resolver::passive, ec);
  if (ec && host.empty())
    results = resolver.resolve("0.0.0.0", port_text, tcp::resolver::passive, ec);
  if (ec || results.empty()) return fail("lookup", ec ? ec : asio::error::host_not_found);
  tcp::endpoint ep = results.begin()->endpoint();
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) {
      ep = r.endpoint();
      break;
    }
  }

  auto acc = std::make_shared<tcp::acceptor>(ioc);
  acc->open(ep.protocol(), ec);
  if (ec) return fail("socket", ec);
  acc->set_option(asio::socket_base::reuse_address(true), ec);
  if (ep.address().is_v6() && ep.address().is_unspecified())
    acc->set_option(asio::ip::v6_only(false), ec);
  acc->bind(ep, ec);
  if (ec) return fail("bind", ec);
  acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  uint16_t port = acc->local_endpoint(ec).port();
  {
    std::lock_guard lock(mu);
    if (closed) return Fail(kErrServerClosed);
    closers.push_back([acc] {
      error_code ignored;
      acc->close(ignored);
    });
  }
  std::string what = fmt::format("tcp {}", addr);
  auto start = [this, tls](tcp::socket sock) {
    error_code e;
    sock.set_option(tcp::no_delay(true), e);
    std::string remote = FormatEndpoint(sock.remote_endpoint(e));
    if (e) return;  // the peer is already gone
    std::unique_ptr<AnyStream::Kind> kind;
    if (tls) {
      kind = std::make_unique<TlsKind>(std::move(sock), *tls);
    } else {
      kind = std::make_unique<PlainKind<tcp::socket>>(std::move(sock));
    }
    StartConn(this, std::move(kind), std::move(remote), false);
  };
  asio::co_spawn(asio::make_strand(ioc), AcceptLoop(this, acc, std::move(what), std::move(start)),
                 asio::detached);
  return port;
}

Status Impl::ListenUnix(const std::string& path, std::optional<unsigned> mode) {
  if (closed) return Fail(kErrServerClosed);
  auto fail = [&](std::string_view op, const error_code& ec) {
    return Fail(fmt::format("listen unix {}: {}: {}", path, op, SysText(ec)));
  };
  if (path.empty() || path.size() >= sizeof(sockaddr_un{}.sun_path))
    return fail("bind", asio::error::name_too_long);
  ::unlink(path.c_str());  // a stale socket from an earlier run; absence is fine
  auto acc = std::make_shared<unix_proto::acceptor>(ioc);
  error_code ec;
  acc->open(unix_proto(), ec);
  if (ec) return fail("socket", ec);
  acc->bind(unix_proto::endpoint(path), ec);
  if (ec) return fail("bind", ec);
  acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    ::unlink(path.c_str());
    return fail("listen", ec);
  }
  if (mode && ::chmod(path.c_str(), static_cast<mode_t>(*mode)) != 0) {
    error_code cec(errno, boost::system::system_category());
    acc->close(ec);
    ::unlink(path.c_str());
    return fail("chmod", cec);
  }
  {
    std::lock_guard lock(mu);
    if (closed) {
      ::unlink(path.c_str());
      return Fail(kErrServerClosed);
    }
    closers.push_back([acc, path] {
      error_code ignored;
      acc->close(ignored);
      ::unlink(path.c_str());
    });
  }
  auto start = [this](unix_proto::socket sock) {
    StartConn(this, std::make_unique<PlainKind<unix_proto::socket>>(std::move(sock)),
              std::string("@"), true);
  };
  asio::co_spawn(asio::make_strand(ioc), AcceptLoop(this, acc, "unix " + path, std::move(start)),
                 asio::detached);
  return Ok();
}

void Impl::Close() {
  std::lock_guard serial(close_mu);
  if (closed.exchange(true)) return;
  {
    std::lock_guard gl(gate->mu);
    gate->open = false;
  }
  work.reset();
  ioc.stop();
  for (std::thread& t : io_threads) t.join();
  io_threads.clear();

  // The loop is still now: close every listener and connection from here.
  std::vector<std::function<void()>> listeners;
  std::vector<std::shared_ptr<ConnBase>> live;
  {
    std::lock_guard lock(mu);
    listeners.swap(closers);
    for (auto& [ptr, weak] : conns)
      if (auto c = weak.lock()) live.push_back(std::move(c));
  }
  for (auto& close : listeners) close();
  for (auto& c : live) c->Abandon();
  live.clear();

  workers.stop();
  workers.join();
  {
    std::lock_guard lock(mu);
    close_done = true;
  }
  done_cv.notify_all();
}

HttpServer::HttpServer(ServerOptions opts, Handler handler)
    : impl_(std::make_unique<Impl>(std::move(opts))) {
  impl_->sync = std::move(handler);
}

HttpServer::HttpServer(ServerOptions opts, AsyncHandler handler)
    : impl_(std::make_unique<Impl>(std::move(opts))) {
  impl_->async = std::move(handler);
}

HttpServer::~HttpServer() { Close(); }

Result<uint16_t> HttpServer::ListenTcp(std::string_view addr) {
  return impl_->ListenTcp(addr, nullptr);
}

Result<uint16_t> HttpServer::ListenTls(std::string_view addr, const TlsConfig& tls) {
  auto ctx = MakeTlsContext(tls);
  if (!ctx) return Fail(ctx.error());
  return impl_->ListenTcp(addr, std::move(*ctx));
}

Status HttpServer::ListenUnix(const std::string& path, std::optional<unsigned> mode) {
  return impl_->ListenUnix(path, mode);
}

void HttpServer::Close() { impl_->Close(); }

void HttpServer::Wait() {
  std::unique_lock lock(impl_->mu);
  impl_->done_cv.wait(lock, [&] { return impl_->close_done; });
}

}  // namespace korvel::net
