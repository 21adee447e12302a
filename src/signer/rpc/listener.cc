/*
 * Binds a socket straight away but parks incoming requests on a condition variable until Serve
 * installs a table, so binding and serving can happen at different times. The server's workers,
 * Serve and Close meet in one shared state block: Serve publishes the handler and then sleeps, and
 * it wakes when Close sets the closed flag or the server reports a fatal error. Neither flag is
 * ever reset, so a listener closed before Serve cannot be served later.
 */
#include "signer/rpc/listener.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>

#include "base/mutex.h"
#include "net/server.h"
#include "signer/rpc/handler.h"

namespace korvel::signer {

const Error kErrWildcardListen =
    NewError("signer: mTLS listens on a specific private address, never a wildcard");

struct Listener::State {
  Mutex mu;
  CondVar cv;
  bool serving GUARDED_BY(mu) = false;
  bool closed GUARDED_BY(mu) = false;
  std::optional<Error> failure GUARDED_BY(mu);  // the server's fatal error, once
  // Set once by Serve before `ready`, never changed after.
  net::Handler handler;
  std::atomic<bool> ready{false};
  std::string addr;
  // Last: destroyed (and so closed) first, while the rest is still here.
  std::unique_ptr<net::HttpServer> server;

  State() {
    net::ServerOptions opts{
        .max_body_bytes = kMaxBody,
        .over_limit_response = BadBodyReply(),
        .header_timeout = std::chrono::seconds(10),
        .on_fatal =
            [this](const Error& err) {
              {
                MutexLock lock(mu);
                if (!failure) failure = err;
              }
              cv.NotifyAll();
            },
    };
    server = std::make_unique<net::HttpServer>(
        std::move(opts), net::Handler([this](const net::Request& r) { return Dispatch(r); }));
  }

  ~State() { Close(); }

  // A request that arrives before Serve waits for it (or for Close).
  net::Response Dispatch(const net::Request& req) {
    // The acquire load pairs with the release store in Serve: a worker that sees true also sees
    // the finished handler, and so can read it without taking the lock.
    if (!ready.load(std::memory_order_acquire)) {
      MutexLock lock(mu);
      while (!(serving || closed)) cv.Wait(mu);
      // Reached with serving false only when Close came before any Serve. If Serve ran first, the
      // request still goes to the handler, even when the listener has been closed since.
      if (!serving) return net::MakeResponse(503, "text/plain; charset=utf-8", "closed\n");
    }
    return handler(req);
  }

  void Close() {
    {
      MutexLock lock(mu);
      closed = true;
    }
    cv.NotifyAll();  // before the server joins its workers, some of which may wait here
    server->Close();
  }
};

const std::string& Listener::Addr() const { return s_->addr; }

void Listener::Close() const { s_->Close(); }

Result<Listener> ListenUnix(const std::string& path, unsigned mode) {
  auto s = std::make_shared<Listener::State>();
  KORVEL_TRY(s->server->ListenUnix(path, mode));
  s->addr = path;
  return Listener(std::move(s));
}

Result<Listener> ListenMTLS(std::string_view address, const std::string& client_ca_pem,
                            const ServerCert& cert, std::optional<std::string> client_name) {
  auto hp = net::SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  const std::string& host = hp->first;
  if (host.empty() || host == "0.0.0.0" || host == "::") return Fail(kErrWildcardListen);

  auto s = std::make_shared<Listener::State>();
  net::TlsConfig tls{.cert_pem = cert.chain_pem,
                     .key_pem = cert.key_pem,
                     .client_ca_pem = client_ca_pem,
                     .require_client_cert = true,
                     .required_client_dns = client_name.value_or("")};
  uint16_t port = KORVEL_TRY(s->server->ListenTls(address, tls));
  // An IPv6 host needs its brackets back, since the splitter removed them: "[::1]:0" bound to port
  // 8443 becomes "[::1]:8443".
  s->addr = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                                : fmt::format("{}:{}", host, port);
  return Listener(std::move(s));
}

Status Serve(const Listener& l, OpTable table) {
  Listener::State& s = *l.s_;
  ReleasableMutexLock lock(s.mu);
  if (s.closed) return Fail(net::kErrServerClosed);
  if (s.serving) return Fail("signer: listener is already served");
  s.handler = Handler(std::move(table));
  s.serving = true;
  s.ready.store(true, std::memory_order_release);
  s.cv.NotifyAll();
  while (!s.closed && !s.failure.has_value()) s.cv.Wait(s.mu);
  // A close wins over a failure when both are set by the time Serve wakes.
  if (s.closed) return Fail(net::kErrServerClosed);
  Error err = *s.failure;
  // Close takes the same mutex, so holding it here would deadlock.
  lock.Release();
  s.Close();
  return Fail(err);
}

}  // namespace korvel::signer
