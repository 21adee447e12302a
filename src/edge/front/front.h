// The HTTPS front of a NAT64 gateway. A machine on the overlay reaches a web
// service on the site's IPv4 LAN by connecting to port 443 of a front
// address (an IPv6 address whose last 32 bits are the service's IPv4
// address); the gateway's ruleset redirects that connection to the front's
// listener, which finds the front from the connection's original
// destination, terminates TLS with the certificate for the org's TLS names
// and forwards each request over HTTP or HTTPS to the LAN service.
//
// Threads: the fronts table and the served certificate are replaced whole
// and read without locks by the server's network threads; TLS's mutex
// serialises key loading, document loading and certificate requests; the
// front's mutex guards only the server.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "base/mutex.h"
#include "crypto/key.h"
#include "net/client.h"
#include "net/server.h"
#include "protocol/tls.h"
#include "render/nft/nat64.h"

namespace korvel::edge::front {

// "no certificate yet": a handshake before the first chain.
extern const Error kErrNoCertYet;

// The front's certificate holder. Its key is a P-256 key kept as PKCS #8
// DER at KeyPath (mode 0600), made on first use.
class TLS {
 public:
  explicit TLS(std::string key_path) : key_path_(std::move(key_path)) {}

  // A "tls" document; a refusal changes nothing.
  Status Load(std::string_view doc);
  // The certificate request due (unpadded base64url), or none.
  Result<std::optional<std::string>> CSR();
  // The certificate served, or null.
  std::shared_ptr<const net::TlsIdentity> Cert() const { return cert_.load(); }

 private:
  Result<protocol::TLSKey> Key() REQUIRES(mu_);

  const std::string key_path_;
  Mutex mu_;
  std::optional<protocol::TLSKey> key_ GUARDED_BY(mu_);
  protocol::TLSDoc doc_ GUARDED_BY(mu_);
  bool have_ GUARDED_BY(mu_) = false;
  bool pending_ GUARDED_BY(mu_) = false;
  std::atomic<std::shared_ptr<const net::TlsIdentity>> cert_;
};

struct Address {
  IPAddr ip;
  uint16_t port = 0;
};

// The address a redirected connection was originally sent to.
Result<Address> OriginalDst(int fd);

// The LAN service's "a.b.c.d:port": the last 32 bits of the front's IPv6
// address and its LAN port; empty for an address that isn't IPv6.
std::string LANTarget(const render::nft::NAT64Front& f);

// Where a front's connection goes: the address it was first sent to, and
// the LAN service behind the front it reached ("host:port"; empty: none).
// Called from the server's threads at once.
class Routes {
 public:
  virtual ~Routes() = default;
  virtual Result<Address> Destination(int fd) const = 0;
  virtual std::string Upstream(const render::nft::NAT64Front& f) const = 0;
};

// The host's: OriginalDst and LANTarget.
class HostRoutes : public Routes {
 public:
  Result<Address> Destination(int fd) const override { return OriginalDst(fd); }
  std::string Upstream(const render::nft::NAT64Front& f) const override { return LANTarget(f); }
};

class Front {
 public:
  explicit Front(std::shared_ptr<TLS> tls);
  ~Front();

  // Set before Start; tests and benchmarks give fixed ones.
  std::shared_ptr<const Routes> Route = std::make_shared<HostRoutes>();

  void SetFronts(const std::vector<render::nft::NAT64Front>& fronts);
  std::optional<render::nft::NAT64Front> Lookup(IPAddr ip, uint16_t port) const;
  // Listens on the TCP address and serves in tasks of its own; the bound
  // port.
  Result<uint16_t> Start(const std::string& listen);
  // Ends every connection at once; Ok without a server.
  Status Close();
  TLS& Holder() { return *tls_; }

 private:
  using Table = std::map<IPAddr, render::nft::NAT64Front>;
  net::Response Proxy(const net::Request& req);
  std::shared_ptr<const net::HttpClient> ClientFor(const std::string& scheme,
                                                   const std::string& target);

  std::shared_ptr<TLS> tls_;
  std::atomic<std::shared_ptr<const Table>> table_;
  Mutex mu_;
  std::unique_ptr<net::HttpServer> server_ GUARDED_BY(mu_);
  Mutex clients_mu_;
  std::map<std::string, std::shared_ptr<const net::HttpClient>> clients_ GUARDED_BY(clients_mu_);
};

}  // namespace korvel::edge::front
