/*
 * Dials an endpoint, completes a handshake with verification off, then checks the served leaf in a
 * separate step. The socket is non-blocking, and connect and handshake both wait through waitFor
 * against one deadline, which starts before the name lookup. Trouble on the way to the certificate
 * fails the whole probe, while a leaf that does not verify is still a successful result whose
 * verified status holds the reason.
 */
#include "net/tlsprobe.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "crypto/cert.h"

namespace korvel::net {

namespace probe {

// The freeing function is a template argument, so the deleter has no state and the smart pointers
// below need no function pointer of their own.
template <class T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using SSLCtx = std::unique_ptr<SSL_CTX, Free<SSL_CTX, SSL_CTX_free>>;
using SSLPtr = std::unique_ptr<SSL, Free<SSL, SSL_free>>;
using Store = std::unique_ptr<X509_STORE, Free<X509_STORE, X509_STORE_free>>;
using StoreCtx = std::unique_ptr<X509_STORE_CTX, Free<X509_STORE_CTX, X509_STORE_CTX_free>>;

// Owns a descriptor, with -1 for none. Ownership moves by swapping the number, since two holders
// of one number would close it twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Takes the oldest entry off the thread's error queue. Zero means the queue is empty, as it can be
// when the peer just drops the connection.
std::string sslError() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Waits until fd is ready for events or the deadline passes.
Status waitFor(const Context& ctx, int fd, short events,
               std::chrono::steady_clock::time_point deadline) {
  while (true) {
    if (ctx.Done()) return ctx.Err();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail("tls probe: timed out");
    pollfd p{.fd = fd, .events = events, .revents = 0};
    // Waits in slices of at most 100 ms so that a cancelled context is noticed soon: with 250 ms
    // left it polls for about 100, 100 and 50. A slice that runs out or is interrupted goes round
    // again. A positive count can also mean an error or hang-up on the socket, so callers must
    // still check the outcome of their own operation.
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
    if (n > 0) return Ok();
    if (n < 0 && errno != EINTR) return Fail(fmt::format("tls probe: poll: {}", errno));
  }
}

}  // namespace probe

Result<ServedCert> ProbeTLS(const Context& ctx, std::string_view host, std::string_view port,
                            std::chrono::nanoseconds timeout, const std::string& roots_pem,
                            const std::function<Time(Time)>& at) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  const std::string h(host), p(port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(h.c_str(), p.c_str(), &hints, &res); rc != 0)
    return Fail(fmt::format("dial tcp {}:{}: {}", h, p, gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addrs(res, freeaddrinfo);

  // Declared ahead of the SSL objects and so destroyed after them: the descriptor closes last.
  probe::Fd sock;
  std::string last = "no address";
  // Addresses are tried in resolver order. A refused connection moves on to the next, but a
  // timeout or cancellation ends the probe, since the deadline is shared.
  for (addrinfo* a = res; a; a = a->ai_next) {
    probe::Fd s{::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK, a->ai_protocol)};
    if (s.fd < 0) continue;
    // EINPROGRESS is the normal answer of a non-blocking connect; the real outcome is read from
    // SO_ERROR once the socket turns writable.
    if (::connect(s.fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last = fmt::format("connect: errno {}", errno);
      continue;
    }
    KORVEL_TRY(probe::waitFor(ctx, s.fd, POLLOUT, deadline));
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      last = fmt::format("connect: errno {}", err);
      continue;
    }
    // The swap leaves -1 in s, so its destructor does not close the connected socket.
    std::swap(sock.fd, s.fd);
    break;
  }
  if (sock.fd < 0) return Fail(fmt::format("dial tcp {}:{}: {}", h, p, last));

  probe::SSLCtx sctx(SSL_CTX_new(TLS_client_method()));
  if (!sctx) return Fail("tls probe: " + probe::sslError());
  SSL_CTX_set_min_proto_version(sctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(sctx.get(), SSL_VERIFY_NONE, nullptr);
  probe::SSLPtr ssl(SSL_new(sctx.get()));
  SSL_set_fd(ssl.get(), sock.fd);
  SSL_set_tlsext_host_name(ssl.get(), h.c_str());
  while (true) {
    // A non-blocking handshake advances step by step: the same call is repeated after each wait
    // until it returns 1.
    int rc = SSL_connect(ssl.get());
    if (rc == 1) break;
    int why = SSL_get_error(ssl.get(), rc);
    if (why == SSL_ERROR_WANT_READ) {
      KORVEL_TRY(probe::waitFor(ctx, sock.fd, POLLIN, deadline));
    } else if (why == SSL_ERROR_WANT_WRITE) {
      KORVEL_TRY(probe::waitFor(ctx, sock.fd, POLLOUT, deadline));
    } else {
      return Fail(fmt::format("tls handshake with {}:{}: {}", h, p, probe::sslError()));
    }
  }
  // Leaf and chain are borrowed from ssl: they must not be freed here and are valid only while ssl
  // lives.
  X509* leaf = SSL_get0_peer_certificate(ssl.get());
  if (!leaf) return Fail("no certificate");
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl.get());  // leaf first, as sent

  ServedCert out;
  // A not-after that does not read is refused: the verification below and
  // the caller's expiry would otherwise run at a time made up here.
  auto not_after = crypto::TimeFromASN1(X509_get0_notAfter(leaf));
  if (!not_after) return Fail(Error::Prefix("tls probe: the leaf's not-after", not_after.error()));
  out.not_after = *not_after;
  probe::Store store(X509_STORE_new());
  if (roots_pem.empty()) {
    X509_STORE_set_default_paths(store.get());
  } else {
    BIO* bio = BIO_new_mem_buf(roots_pem.data(), static_cast<int>(roots_pem.size()));
    // The store takes its own reference, so c is freed each time. The loop ends at the first
    // failed read, which at the end of the text leaves an error in the queue; that is why it is
    // cleared below.
    while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store.get(), c);
      X509_free(c);
    }
    BIO_free(bio);
    ERR_clear_error();
  }
  probe::StoreCtx vctx(X509_STORE_CTX_new());
  // The chain only offers intermediates for building a path; trust comes from the store.
  X509_STORE_CTX_init(vctx.get(), store.get(), leaf, chain);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(vctx.get());
  X509_VERIFY_PARAM_set1_host(param, h.c_str(), h.size());
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  // Validity is judged at the moment at() returns, not now: a callback giving one hour before the
  // end checks a leaf that ends at 12:00 as of 11:00.
  X509_VERIFY_PARAM_set_time(
      param, std::chrono::duration_cast<std::chrono::seconds>(at(out.not_after).time_since_epoch())
                 .count());
  if (X509_verify_cert(vctx.get()) != 1)
    out.verified = Fail(X509_verify_cert_error_string(X509_STORE_CTX_get_error(vctx.get())));
  return out;
}

}  // namespace korvel::net
