// The connection side of the server: one coroutine per connection on its
// own strand reads requests, hands them to the worker pool and writes the
// answers in order.
#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <ctime>
#include <span>

#include "net/server_impl.h"

namespace korvel::net {
namespace {

using Impl = HttpServer::Impl;
using detail::ConnBase;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
// Go's limit on a request header block.
constexpr uint32_t kHeaderLimit = 1 << 20;
constexpr size_t kWatchChunk = 4096;
// How long a closing connection keeps reading (and dropping) what the
// client still sends, so that the last answer isn't lost to a reset.
constexpr auto kLinger = std::chrono::milliseconds(500);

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
    // `b` is handed to the socket by value: the operation keeps its own
    // copy of the buffer list until it completes, after this call returns.
    // Unused entries are empty buffers.
    virtual void WriteSome(WriteBuffers b, IoHandler h) = 0;
    // Reads the socket under any TLS layer (for dropping input at close).
    virtual void ReadRaw(asio::mutable_buffer b, IoHandler h) = 0;
    virtual void ShutdownSend(error_code& ec) = 0;
    virtual void Close() = 0;
    virtual std::string PeerChain() = 0;
    virtual std::string Tag() { return {}; }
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
        [this](auto h, WriteBuffers b) { k_->WriteSome(b, IoHandler(std::move(h))); }, token, out);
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
  void WriteSome(AnyStream::WriteBuffers b, AnyStream::IoHandler h) override {
    s_.async_write_some(b, std::move(h));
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
  TlsKind(tcp::socket s, ssl::context& ctx, std::string tag)
      : s_(std::move(s), ctx), tag_(std::make_unique<std::string>(std::move(tag))) {
    SSL_set_ex_data(s_.native_handle(), TagIndex(), tag_.get());
  }
  std::string Tag() override { return *tag_; }
  AnyStream::executor_type Executor() override { return s_.get_executor(); }
  void Handshake(AnyStream::DoneHandler h) override {
    s_.async_handshake(ssl::stream_base::server, std::move(h));
  }
  void ReadSome(asio::mutable_buffer b, AnyStream::IoHandler h) override {
    s_.async_read_some(b, std::move(h));
  }
  void WriteSome(AnyStream::WriteBuffers b, AnyStream::IoHandler h) override {
    s_.async_write_some(b, std::move(h));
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
  std::unique_ptr<std::string> tag_;  // stable: the handshake reads it by address
};

// Counts one request as being served from its dispatch until its answer is
// written or the connection gives up on it.
class ActiveMark {
 public:
  explicit ActiveMark(Impl* srv) : srv_(srv) { ++srv_->active; }
  ~ActiveMark() { Release(); }
  ActiveMark(const ActiveMark&) = delete;
  ActiveMark& operator=(const ActiveMark&) = delete;
  void Release() {
    if (srv_) --srv_->active;
    srv_ = nullptr;
  }

 private:
  Impl* srv_;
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
    tag_ = stream_.kind().Tag();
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
      // The body has its own time: a client that sends a header and then
      // trickles (or withholds) its body must not hold the connection.
      ArmDeadline(srv_->opts.body_timeout);
      auto [bec, bn] = co_await bhttp::async_read(stream_, buf_, p, kTok);
      Disarm();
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
    req.conn_tag = tag_;
    auto [ctx, cancel] = Context::Background().WithCancel();
    req.ctx = ctx;
    const bool head = m.method() == bhttp::verb::head;
    bool keep = m.keep_alive();
    const unsigned version = m.version();

    req.received = Context::Clock::now();
    auto x = std::make_shared<detail::Exchange>();
    x->gate = srv_->gate;
    x->srv = srv_;
    x->conn = weak_from_this();
    {
      MutexLock lock(x->mu);
      x->strand = stream_.get_executor();
      x->cancel = std::move(cancel);
    }
    x_ = x;
    answered_ = false;
    answer_.reset();
    ActiveMark active(srv_);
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
    active.Release();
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
    if (ec == bhttp::error::body_limit) {
      if (srv_->opts.over_limit_response) {
        Response r = *srv_->opts.over_limit_response;
        auto [wec] = co_await WriteResponse(r, 11, false, false);
        co_return wec ? kCloseNow : kCloseAfterAnswer;
      }
      co_return co_await WritePlainError(413, "request body too large");
    }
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
  std::string tag_;
  std::shared_ptr<detail::Exchange> x_;  // the request being answered
  bool answered_ = false;
  std::optional<Response> answer_;
  bool watch_pending_ = false;
  bool watch_done_ = false;
  error_code watch_ec_;
};

void StartConn(Impl* srv, std::unique_ptr<AnyStream::Kind> kind, std::string remote, bool local) {
  auto ex = kind->Executor();
  auto c = std::make_shared<Conn>(srv, std::move(kind), std::move(remote), local);
  srv->Register(c);
  asio::co_spawn(ex, Conn::Run(std::move(c)), asio::detached);
}

}  // namespace

int TagIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

void StartTcpConn(Impl* srv, tcp::socket sock, ssl::context* tls, std::string remote,
                  std::string tag) {
  std::unique_ptr<AnyStream::Kind> kind;
  if (tls) {
    kind = std::make_unique<TlsKind>(std::move(sock), *tls, std::move(tag));
  } else {
    kind = std::make_unique<PlainKind<tcp::socket>>(std::move(sock));
  }
  StartConn(srv, std::move(kind), std::move(remote), false);
}

void StartUnixConn(Impl* srv, unix_proto::socket sock) {
  StartConn(srv, std::make_unique<PlainKind<unix_proto::socket>>(std::move(sock)), std::string("@"),
            true);
}

}  // namespace korvel::net
