/*
 * Dials one server with a blocking TCP socket, runs a client handshake over it, then sends the
 * request and collects the reply. A failure to open the socket, connect or shake hands lands in
 * the outcome's handshake status, with a text that names the stage. The TLS context lives for a
 * single call, so no setting or session carries over to the next.
 */
#include "net/testing/tls_client.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace korvel::net::testing {

TlsOutcome TlsRequest(const TlsDial& d, std::string_view request) {
  // A server that closes before the handshake must fail the handshake, not
  // end the test process with SIGPIPE.
  static const bool kNoSigpipe = (::signal(SIGPIPE, SIG_IGN), true);
  (void)kNoSigpipe;
  TlsOutcome out;
  auto fail = [&](std::string why) {
    out.handshake = Fail(std::move(why));
    return out;
  };
  int fd = ::socket(d.host.find(':') != std::string::npos ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return fail("socket");
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us. The limit
  // applies to each blocking socket operation, not to the call as a whole.
  timeval tv{.tv_sec = static_cast<time_t>(d.timeout.count() / 1000),
             .tv_usec = static_cast<suseconds_t>((d.timeout.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int rc;
  if (d.host.find(':') != std::string::npos) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(d.port);
    ::inet_pton(AF_INET6, d.host.c_str(), &a.sin6_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(d.port);
    ::inet_pton(AF_INET, d.host.c_str(), &a.sin_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    ::close(fd);
    return fail("connect");
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (d.max_version) SSL_CTX_set_max_proto_version(ctx, d.max_version);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (!d.server_name.empty()) SSL_set_tlsext_host_name(ssl, d.server_name.c_str());
  if (!d.alpn.empty()) {
    std::string wire;
    // ALPN's wire form puts one length byte before each name, so "h2" and "http/1.1" make 1+2+1+8
    // = 12 bytes.
    for (const auto& p : d.alpn) wire += static_cast<char>(p.size()) + p;
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                        static_cast<unsigned>(wire.size()));
  }
  // ERR_get_error returns the oldest entry of the thread's queue, so leftovers must go first.
  ERR_clear_error();
  if (SSL_connect(ssl) != 1) {
    unsigned long e = ERR_get_error();
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    out.handshake = Fail(fmt::format("handshake: {}", e ? buf : "closed"));
  } else {
    out.version = SSL_version(ssl);
    const unsigned char* proto = nullptr;
    unsigned plen = 0;
    SSL_get0_alpn_selected(ssl, &proto, &plen);
    out.alpn.assign(reinterpret_cast<const char*>(proto), plen);
    if (X509* leaf = SSL_get1_peer_certificate(ssl)) {
      char cn[256] = {};
      X509_NAME_get_text_by_NID(X509_get_subject_name(leaf), NID_commonName, cn, sizeof cn);
      out.leaf_cn = cn;
      X509_free(leaf);
    }
    if (!request.empty() && SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
      char buf[16384];
      for (;;) {
        int n = SSL_read(ssl, buf, sizeof buf);
        // Close, reset and receive timeout all end the loop here; the bytes already read are kept
        // and the handshake stays Ok.
        if (n <= 0) break;
        out.response.append(buf, static_cast<size_t>(n));
      }
    }
    SSL_shutdown(ssl);
  }
  // SSL_set_fd leaves the descriptor with the caller, so freeing the SSL object does not close it.
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return out;
}

}  // namespace korvel::net::testing
