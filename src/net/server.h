// HttpServer: an HTTP/1.1 server (keep-alive) on TCP, TLS 1.3 and local-socket
// listeners, calling one handler per request on a bounded worker pool.
// Listen*, Close and Wait may be called from any thread, except that Close
// must not be called from a handler or a callback of this server.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "net/http.h"

namespace korvel::net {

struct TlsConfig {
  std::string cert_pem;       // the server certificate chain, leaf first
  std::string key_pem;        // its private key
  std::string client_ca_pem;  // CAs whose client certificates are accepted; empty: none asked for
  bool require_client_cert = false;
  // When set, a client certificate is accepted only if one of its DNS
  // subject alternative names is exactly this name (no wildcards, the
  // subject's common name not consulted). Needs client_ca_pem.
  std::string required_client_dns;
};

struct ServerOptions {
  // A request body above this is answered 413 and the connection closed.
  std::size_t max_body_bytes = 1 << 20;
  // When set, sent instead of the 413 for a body above max_body_bytes, for a
  // caller whose protocol answers over-long bodies in its own words.
  std::optional<Response> over_limit_response;
  // Time allowed for a request's header (and for a TLS handshake), counted
  // from when the server starts waiting for it; an idle keep-alive
  // connection is closed after the same time.
  std::chrono::milliseconds header_timeout{10'000};
  // Time allowed for a request's body, counted from the end of its header:
  // a connection whose body has not arrived in full by then is closed. The
  // bodies these servers take are small, so the header's time fits them.
  std::chrono::milliseconds body_timeout{10'000};
  int worker_threads = 16;
  int io_threads = 2;
  // Called once per listener that fails to accept (the listener stops); runs
  // on a network thread and must not block.
  std::function<void(const Error&)> on_fatal;
};

// A certificate chain with its private key, parsed once and served by any
// number of handshakes from any thread.
class TlsIdentity {
 public:
  // chain_pem: the chain, leaf first; the key must match the leaf.
  static Result<std::shared_ptr<const TlsIdentity>> FromPEM(std::string_view chain_pem,
                                                            std::string_view key_pem);
  ~TlsIdentity();
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;

  struct Native;  // the library's objects (server.cc)
  const Native& native() const { return *n_; }

 private:
  explicit TlsIdentity(std::unique_ptr<Native> n);
  std::unique_ptr<Native> n_;
};

// A TLS listener that chooses its certificate at each handshake.
struct TlsSelectConfig {
  // Called once per accepted connection with its descriptor and peer
  // address, on a network thread (keep it short): nullopt closes the
  // connection at once, otherwise the answer is the connection's tag.
  std::function<std::optional<std::string>(int fd, std::string_view remote)> accept;
  // Called at each handshake, on a network thread, with the server name the
  // client asked for (empty when none) and the connection's tag, which it
  // may replace. An error or null fails the handshake.
  std::function<Result<std::shared_ptr<const TlsIdentity>>(std::string_view server_name,
                                                           std::string& tag)>
      choose;
  // The application protocols the server speaks, in its order of
  // preference; a client offering none of them gets no protocol chosen.
  std::vector<std::string> alpn{"http/1.1"};
};

// Splits "host:port", "[v6]:port" or ":port" into host (brackets removed)
// and port, as the listeners read their address; errors read "address
// <addr>: missing port in address" or "... too many colons in address".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr);

// Returned by Listen* after Close.
extern const Error kErrServerClosed;  // "http: Server closed"

namespace detail {
struct Exchange;
}

// The answer channel of one request given to an asynchronous handler. Copies
// share one channel; every member is thread-safe.
class Responder {
 public:
  // Sends the answer and ends the request's context (its cancel callbacks
  // run on the calling thread). Only the first call counts; a call after the
  // client went away or the server closed does nothing.
  void Send(Response resp) const;
  // Registers `fn` to run once if the connection ends before Send; it runs
  // at once (on the calling thread) if that already happened. It may run on
  // a network thread: keep it short and non-blocking.
  void OnClose(std::function<void()> fn) const;
  // Runs `fn` on a worker after `wait`, holding no thread meanwhile, so a
  // handler that must wait before trying again returns at once and resumes
  // there. `fn` is dropped without running when the server closes first;
  // it runs (at its time) even after the client went away, when the
  // request's context tells it so.
  void After(std::chrono::nanoseconds wait, std::function<void()> fn) const;

  explicit Responder(std::shared_ptr<detail::Exchange> x) : x_(std::move(x)) {}

 private:
  std::shared_ptr<detail::Exchange> x_;
};

// A blocking handler: its answer is sent when it returns.
using Handler = std::function<Response(const Request&)>;
// An asynchronous handler: it runs on a worker, may answer through the
// Responder at once or keep it and answer later from any thread, and should
// return promptly so that a waiting request holds no worker.
using AsyncHandler = std::function<void(const Request&, Responder)>;

class HttpServer {
 public:
  HttpServer(ServerOptions opts, Handler handler);
  HttpServer(ServerOptions opts, AsyncHandler handler);
  ~HttpServer();  // Close()
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on "host:port" ("127.0.0.1:0", "[::1]:8080", ":8443") and serves
  // at once. Returns the bound port.
  Result<uint16_t> ListenTcp(std::string_view addr);
  // The same with TLS 1.3 only.
  Result<uint16_t> ListenTls(std::string_view addr, const TlsConfig& tls);
  // TLS 1.2 or later, the certificate chosen per handshake as cfg says;
  // every request carries its connection's tag. Returns the bound port.
  Result<uint16_t> ListenTlsSelect(std::string_view addr, TlsSelectConfig cfg);
  // Listens on a local socket at `path`, replacing whatever file stands
  // there; with `mode`, sets the socket file's permission bits after bind.
  // Close removes the file.
  Status ListenUnix(const std::string& path, std::optional<unsigned> mode = std::nullopt);

  // Ends every listener and connection at once (no draining), drops queued
  // requests and joins the threads, which waits for handlers still running
  // (their request context is cancelled). Idempotent.
  void Close();
  // Blocks until Close has finished.
  void Wait();
  // Requests read and not yet answered in full: those on a worker and those
  // queued for one.
  int Active() const;

  struct Impl;  // defined in server.cc

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvel::net
