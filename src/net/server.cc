// The listening side of the server and its shutdown; the connections
// themselves live in conn.cc.
#include "net/server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "base/mutex.h"
#include "net/server_impl.h"

namespace korvel::net {

const Error kErrServerClosed = NewError("http: Server closed");

void Responder::Send(Response resp) const { x_->Deliver(std::move(resp)); }

// The exchange has a single on_close slot, so a second registration while the request is open
// replaces the first. After an answer was handed over, fn is dropped; after the connection closed,
// it runs here.
void Responder::OnClose(std::function<void()> fn) const {
  {
    MutexLock lock(x_->mu);
    if (x_->state == detail::Exchange::State::kSent) return;
    if (x_->state == detail::Exchange::State::kOpen) {
      x_->on_close = std::move(fn);
      return;
    }
  }
  // Reached only in the closed state, and after the lock is released, so fn may call back into
  // this Responder without blocking on the exchange's mutex.
  fn();
}

void Responder::After(std::chrono::nanoseconds wait, std::function<void()> fn) const {
  // The gate stays locked while the timer is set up. Close needs the same mutex to shut the gate,
  // so srv and its io_context cannot go away between the check and the use.
  MutexLock gl(x_->gate->mu);
  if (x_->gate->open) x_->srv->After(wait, std::move(fn));
}

namespace {

using Impl = HttpServer::Impl;
using detail::ConnBase;

// The OS text of an error in its usual lower-case form.
std::string SysText(const error_code& ec) {
  std::string m = ec.message();
  // An upper-case second letter marks an acronym and leaves the text alone: "Connection refused"
  // becomes "connection refused", while a message starting with "SSL" stays as it is.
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

// Takes the oldest entry of this thread's OpenSSL error queue and discards the rest, so that
// leftovers do not show up in a later report. Callers clear the queue before they start, for the
// same reason.
std::string OpenSslText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

bool TemporaryAcceptError(const error_code& ec) {
  // The values below are errno numbers and mean something only in the system category; the same
  // number from another category, such as a resolver error, counts as persistent.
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
// `start` is a std::function rather than the caller's lambda: a coroutine
// frame holding a lambda's type warns under g++ (-Wsubobject-linkage).
template <class Acceptor>
asio::awaitable<void> AcceptLoop(
    Impl* srv, std::shared_ptr<Acceptor> acc, std::string what,
    std::function<void(typename Acceptor::protocol_type::socket)> start) {
  // Consecutive temporary failures wait 5, 10, 20 ms and so on, up to 640 and then 1000 ms; one
  // successful accept puts the wait back to 5 ms.
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    // A fresh strand per connection: the socket's handlers run one at a time even though several
    // threads run the io_context, while different connections still proceed in parallel.
    auto strand = asio::make_strand(srv->ioc);
    typename Acceptor::protocol_type::socket sock(strand);
    auto [ec] = co_await acc->async_accept(sock, kTok);
    // Tested before the error is looked at, so that a listener going down with the server ends
    // quietly and is not reported through Fatal.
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
    // Runs inline, accept hook included, so the next accept on this listener waits until start
    // returns.
    start(std::move(sock));
  }
}

Result<std::shared_ptr<ssl::context>> MakeTlsContext(const TlsConfig& cfg) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* c = ctx->native_handle();
  ERR_clear_error();
  // Setting the minimum to 1.3, the newest version a tls_server context negotiates, leaves older
  // clients without a common version.
  if (SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION) != 1)
    return Fail("net: tls: " + OpenSslText());
  error_code ec;
  ctx->use_certificate_chain(asio::buffer(cfg.cert_pem), ec);
  if (ec) return Fail("net: tls: certificate: " + ec.message());
  ctx->use_private_key(asio::buffer(cfg.key_pem), ssl::context::pem, ec);
  if (ec) return Fail("net: tls: private key: " + ec.message());
  if (SSL_CTX_check_private_key(c) != 1)
    return Fail("net: tls: private key does not match certificate");
  // Three outcomes: without a client CA no certificate is asked for; with a CA one is asked for
  // and verified, but a client that sends none still gets in; with require_client_cert too, a
  // client that sends none fails the handshake.
  ssl::verify_mode mode = ssl::verify_none;
  if (!cfg.client_ca_pem.empty()) {
    ctx->add_certificate_authority(asio::buffer(cfg.client_ca_pem), ec);
    if (ec) return Fail("net: tls: client CA: " + ec.message());
    mode = ssl::verify_peer;
    if (cfg.require_client_cert) mode |= ssl::verify_fail_if_no_peer_cert;
  } else if (cfg.require_client_cert) {
    // Without a CA there is nothing to verify a client certificate against, so the contradictory
    // configuration is refused when the listener is set up rather than at each handshake.
    return Fail("net: tls: client certificates required but no client CA given");
  }
  if (!cfg.required_client_dns.empty()) {
    if (cfg.client_ca_pem.empty())
      return Fail("net: tls: a required client name needs a client CA");
    // Checked by the chain verification itself, so a certificate without
    // the name fails the handshake like one from an unknown CA.
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(c);
    // Wildcard names do not match, and the common name is not consulted even when the certificate
    // has no DNS names.
    X509_VERIFY_PARAM_set_hostflags(
        param, X509_CHECK_FLAG_NO_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    if (X509_VERIFY_PARAM_set1_host(param, cfg.required_client_dns.data(),
                                    cfg.required_client_dns.size()) != 1)
      return Fail("net: tls: client name: " + OpenSslText());
  }
  ctx->set_verify_mode(mode, ec);
  if (ec) return Fail("net: tls: " + ec.message());
  return ctx;
}

}  // namespace

// Holds one owned reference to each object, released in ~TlsIdentity. The pointers may be null
// while FromPEM is still filling them in.
struct TlsIdentity::Native {
  X509* leaf = nullptr;
  STACK_OF(X509) * chain = nullptr;  // the certificates after the leaf
  EVP_PKEY* key = nullptr;
};

namespace {

// What a choosing listener's handshakes read: kept alive by the listener.
struct Chooser {
  TlsSelectConfig cfg;
  std::string alpn_wire;  // the protocols in the wire's length-prefixed form
};

// OpenSSL's certificate callback, called during the handshake before a certificate is picked.
// Returning 1 lets the handshake go on and 0 ends it with an error. The choice works on the
// connection's own tag string, so a replacement made by choose is seen by whoever reads that
// string later.
int ChooseCert(SSL* ssl, void* arg) {
  auto* ch = static_cast<Chooser*>(arg);
  auto* tag = static_cast<std::string*>(SSL_get_ex_data(ssl, TagIndex()));
  // Stands in when the connection has no tag string attached; what choose writes into it is thrown
  // away.
  std::string none;
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  auto id = ch->cfg.choose(name ? std::string_view(name) : std::string_view(), tag ? *tag : none);
  if (!id || !*id) return 0;
  const TlsIdentity::Native& n = (*id)->native();
  // The SSL object takes its own references, so the identity may be released once this returns.
  // The final 1 lets these objects replace a certificate and key already set on the connection.
  return SSL_use_cert_and_key(ssl, n.leaf, n.key, n.chain, 1) == 1 ? 1 : 0;
}

int SelectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* arg) {
  auto* ch = static_cast<Chooser*>(arg);
  // SSL_select_next_proto sets its output pointer even when nothing matches, so the result goes
  // into a local and reaches *out only after a match. The server's list is passed first, which
  // makes its order decide: with h2 before http/1.1 on the server, a client offering both gets h2.
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(
          &chosen, outlen, reinterpret_cast<const unsigned char*>(ch->alpn_wire.data()),
          static_cast<unsigned>(ch->alpn_wire.size()), in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

TlsIdentity::TlsIdentity(std::unique_ptr<Native> n) : n_(std::move(n)) {}

TlsIdentity::~TlsIdentity() {
  X509_free(n_->leaf);
  // Frees the stack together with the certificates in it. Like the two calls around it, it accepts
  // null, so a partly filled identity can be destroyed.
  sk_X509_pop_free(n_->chain, X509_free);
  EVP_PKEY_free(n_->key);
}

Result<std::shared_ptr<const TlsIdentity>> TlsIdentity::FromPEM(std::string_view chain_pem,
                                                                std::string_view key_pem) {
  auto n = std::make_unique<Native>();
  n->chain = sk_X509_new_null();
  // The identity takes ownership before anything is parsed, so each early return below frees what
  // has been read so far through the destructor.
  std::shared_ptr<const TlsIdentity> id(new TlsIdentity(std::move(n)));
  Native& nat = *id->n_;
  ERR_clear_error();
  // The BIO reads the caller's memory in place without copying it, so chain_pem has to stay valid
  // until BIO_free.
  BIO* b = BIO_new_mem_buf(chain_pem.data(), static_cast<int>(chain_pem.size()));
  for (;;) {
    X509* c = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    if (!c) break;
    if (!nat.leaf)
      nat.leaf = c;
    else
      sk_X509_push(nat.chain, c);
  }
  BIO_free(b);
  // Running out of PEM blocks is how the loop ends, and that itself leaves an error in the queue.
  // It is cleared so that a key failure below reports its own cause.
  ERR_clear_error();
  if (!nat.leaf) return Fail("net: tls: certificate: no certificate in the chain");
  b = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  nat.key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (!nat.key) return Fail("net: tls: private key: " + OpenSslText());
  if (X509_check_private_key(nat.leaf, nat.key) != 1)
    return Fail("net: tls: private key does not match certificate");
  return id;
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr) {
  // The last colon separates the port, so "[::1]:8080" splits into "[::1]" and "8080", and the
  // brackets then come off. A bare "::1" leaves ":" as the host and is refused, since an IPv6
  // address needs brackets. ":80" gives an empty host; the port text is not checked here.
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

// Resolves, binds and listens on the calling thread, so setup errors come back as the result;
// later accept errors go to Fatal. A null tls means plain TCP.
Result<uint16_t> Impl::ListenTcp(
    std::string_view addr, std::shared_ptr<ssl::context> tls,
    std::function<std::optional<std::string>(int, std::string_view)> hook) {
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
  // A lookup can succeed with no addresses, which leaves ec unset; host_not_found then supplies
  // the error text.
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
    MutexLock lock(mu);
    // Checked again under mu because Close may have started since the first check. Close sets
    // closed before it collects closers under the same mutex, so a listener is either in the list
    // by then or turned away here, where dropping acc closes the socket.
    if (closed) return Fail(kErrServerClosed);
    closers.push_back([acc] {
      error_code ignored;
      acc->close(ignored);
    });
  }
  std::string what = fmt::format("tcp {}", addr);
  auto start = [this, tls, hook = std::move(hook)](tcp::socket sock) {
    error_code e;
    // A failure here is ignored; the next line overwrites e, so the test below sees the result of
    // remote_endpoint alone.
    sock.set_option(tcp::no_delay(true), e);
    std::string remote = FormatEndpoint(sock.remote_endpoint(e));
    if (e) return;  // the peer is already gone
    std::string tag;
    if (hook) {
      // The hook sees the raw descriptor before a byte of TLS is exchanged. nullopt closes the
      // connection without starting it, whereas an empty string is a valid tag and lets it
      // through.
      std::optional<std::string> t = hook(sock.native_handle(), remote);
      if (!t) {
        sock.close(e);
        return;
      }
      tag = std::move(*t);
    }
    StartTcpConn(this, std::move(sock), tls.get(), std::move(remote), std::move(tag));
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
  // The path has to leave room for its terminating NUL: where sun_path is 108 bytes, as on Linux,
  // 107 characters is the longest accepted.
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
    // errno is captured first, since the close and unlink that follow may overwrite it.
    error_code cec(errno, boost::system::system_category());
    acc->close(ec);
    ::unlink(path.c_str());
    return fail("chmod", cec);
  }
  {
    MutexLock lock(mu);
    if (closed) {
      ::unlink(path.c_str());
      return Fail(kErrServerClosed);
    }
    // Closing a local socket leaves its file behind, so the closer removes that as well.
    closers.push_back([acc, path] {
      error_code ignored;
      acc->close(ignored);
      ::unlink(path.c_str());
    });
  }
  auto start = [this](unix_proto::socket sock) { StartUnixConn(this, std::move(sock)); };
  asio::co_spawn(asio::make_strand(ioc), AcceptLoop(this, acc, "unix " + path, std::move(start)),
                 asio::detached);
  return Ok();
}

// The order matters: refuse new work, stop the network threads, end listeners and connections,
// then stop the workers. close_mu is held throughout, so a second caller blocks until the first
// has finished and then returns at once.
void Impl::Close() {
  MutexLock serial(close_mu);
  if (closed.exchange(true)) return;
  {
    MutexLock gl(gate->mu);
    // From here Deliver and After post nothing more to the io_context, even when a Responder is
    // kept and used after the server is gone.
    gate->open = false;
  }
  work.reset();
  ioc.stop();
  // A network thread calling Close would be joining itself here, and a handler calling it would
  // wait for itself at workers.join.
  for (std::thread& t : io_threads) t.join();
  io_threads.clear();

  // The loop is still now: close every listener and connection from here.
  std::vector<std::function<void()>> listeners;
  // Holds strong references past the locked block. If the last reference were dropped under mu,
  // the connection's destruction would call Unregister, which locks mu again.
  std::vector<std::shared_ptr<ConnBase>> live;
  {
    MutexLock lock(mu);
    listeners.swap(closers);
    for (auto& [ptr, weak] : conns)
      if (auto c = weak.lock()) live.push_back(std::move(c));
  }
  for (auto& close : listeners) close();
  // Comes before the workers are joined so that handlers waiting on a cancelled request context
  // can return; joining first could wait on them forever.
  for (auto& c : live) c->Abandon();
  live.clear();

  // Drops the requests still queued; join then waits for the handlers already running.
  workers.stop();
  workers.join();
  {
    MutexLock lock(mu);
    close_done = true;
  }
  done_cv.NotifyAll();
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
  // The context is complete before a socket is opened, so a bad certificate or key never leaves a
  // port bound.
  if (!ctx) return Fail(ctx.error());
  return impl_->ListenTcp(addr, std::move(*ctx));
}

Result<uint16_t> HttpServer::ListenTlsSelect(std::string_view addr, TlsSelectConfig cfg) {
  if (!cfg.choose) return Fail("net: tls: no certificate choice");
  auto ch = std::make_shared<Chooser>();
  for (const std::string& p : cfg.alpn) {
    // The wire format puts a one-byte length before each name, which limits names to 1 to 255
    // bytes: "http/1.1" becomes a byte of value 8 followed by its 8 characters.
    if (p.empty() || p.size() > 255) return Fail("net: tls: bad application protocol");
    ch->alpn_wire += static_cast<char>(p.size());
    ch->alpn_wire += p;
  }
  // Copied out before cfg is moved into the chooser on the next line.
  auto hook = cfg.accept;
  ch->cfg = std::move(cfg);
  // The context holds the chooser by address: keep both for the
  // connections' lifetime through one owner.
  auto ctx = std::shared_ptr<ssl::context>(new ssl::context(ssl::context::tls_server),
                                           [ch](ssl::context* c) { delete c; });
  SSL_CTX* c = ctx->native_handle();
  if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1)
    return Fail("net: tls: " + OpenSslText());
  SSL_CTX_set_cert_cb(c, ChooseCert, ch.get());
  // With an empty protocol list no callback is installed, and a client's offer goes unanswered.
  if (!ch->alpn_wire.empty()) SSL_CTX_set_alpn_select_cb(c, SelectALPN, ch.get());
  return impl_->ListenTcp(addr, std::move(ctx), std::move(hook));
}

Status HttpServer::ListenUnix(const std::string& path, std::optional<unsigned> mode) {
  return impl_->ListenUnix(path, mode);
}

void HttpServer::Close() { impl_->Close(); }

// A momentary count; it may have changed by the time the caller uses it.
int HttpServer::Active() const { return impl_->active.load(); }

// Waits for the flag that Close sets as its last step, after the threads are joined. It does not
// start a shutdown itself, and returns at once if one has already finished.
void HttpServer::Wait() {
  MutexLock lock(impl_->mu);
  while (!impl_->close_done) impl_->done_cv.Wait(impl_->mu);
}

}  // namespace korvel::net
