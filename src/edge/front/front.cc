#include "edge/front/front.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "base/encoding.h"
#include "base/file.h"
#include "base/json.h"
#include "base/mutex.h"
#include "crypto/pem.h"
#include "protocol/strict_json.h"

namespace korvel::edge::front {

const Error kErrNoCertYet = NewError("no certificate yet");

namespace {

constexpr size_t kDocLimit = 4 << 20;
// SO_ORIGINAL_DST and IP6T_SO_ORIGINAL_DST of the kernel's netfilter
// headers, which clash with the C library's own.
constexpr int kOriginalDst = 80;
constexpr std::string_view kOtherKey = "protocol: the leaf isn't for this device's tls key";

bool HopByHop(std::string_view name) {
  for (std::string_view h :
       {"Connection", "Keep-Alive", "Proxy-Connection", "Proxy-Authenticate", "Proxy-Authorization",
        "Te", "Trailer", "Transfer-Encoding", "Upgrade", "Content-Length"})
    if (net::EqualFold(name, h)) return true;
  return false;
}

bool Forwarding(std::string_view name) {
  for (std::string_view h :
       {"Forwarded", "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto"})
    if (net::EqualFold(name, h)) return true;
  return false;
}

// The connection's front travels as its tag: scheme, port and address.
std::string EncodeTag(const render::nft::NAT64Front& f) {
  return fmt::format("{}\n{}\n{}", f.upstream, f.lan_port, f.addr);
}
std::optional<render::nft::NAT64Front> DecodeTag(std::string_view t) {
  size_t a = t.find('\n');
  if (a == std::string_view::npos) return std::nullopt;
  size_t b = t.find('\n', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  render::nft::NAT64Front f;
  f.upstream = std::string(t.substr(0, a));
  f.lan_port = std::atoll(std::string(t.substr(a + 1, b - a - 1)).c_str());
  f.addr = std::string(t.substr(b + 1));
  return f;
}

std::string ClientIP(std::string_view remote) {
  if (!remote.empty() && remote.front() == '[') {
    size_t end = remote.find(']');
    return std::string(remote.substr(1, end == std::string_view::npos ? 0 : end - 1));
  }
  size_t colon = remote.rfind(':');
  return std::string(colon == std::string_view::npos ? remote : remote.substr(0, colon));
}

}  // namespace

Result<protocol::TLSKey> TLS::Key() {
  if (key_) return *key_;
  auto text = ReadFile(key_path_);
  if (!text) {
    if (!IsNotExist(text.error())) return Fail(text.error());
    protocol::TLSKey k = KORVEL_TRY(protocol::NewTLSKey());
    Bytes der = KORVEL_TRY(protocol::MarshalTLSKey(k));
    Status st = WriteFileDurable(key_path_, AsText(der), 0600);
    std::fill(der.begin(), der.end(), 0);
    KORVEL_TRY(st);
    key_ = k;
    return k;
  }
  auto k = protocol::ParseTLSKey(AsBytes(*text));
  if (!k && Is(k.error(), protocol::kErrTLSKeyNotP256))
    return Fail("front: stored tls key isn't P-256");
  if (!k) return Fail(Error::Prefix("front: stored tls key", k.error()));
  key_ = *k;
  return *k;
}

Status TLS::Load(std::string_view doc) {
  KORVEL_TRY(protocol::CheckStrict(doc, kDocLimit));
  protocol::TLSDoc d;
  if (Status st = json::UnmarshalStrict(doc, &d); !st)
    return Fail(Error::Prefix("front: tls doc", st.error()));
  KORVEL_TRY(protocol::CheckTLSNames(d.zone, d.names));
  if (!d.reload_units.empty()) return Fail("front: a gateway reloads no units");
  MutexLock lock(mu_);
  protocol::TLSKey key = KORVEL_TRY(Key());
  if (d.chain.empty()) {
    doc_ = std::move(d);
    have_ = pending_ = true;
    return Ok();
  }
  auto v = protocol::VerifyTLSDoc(key.Public(), d);
  if (!v) {
    if (v.error().text() != kOtherKey) return Fail(v.error());
    doc_ = std::move(d);
    have_ = pending_ = true;
    return Ok();
  }
  auto id = net::TlsIdentity::FromPEM(d.chain, crypto::MarshalPrivateKeyPEM(key));
  if (!id) return Fail(id.error());
  doc_ = std::move(d);
  have_ = true;
  pending_ = false;
  cert_.store(*id);
  return Ok();
}

Result<std::optional<std::string>> TLS::CSR() {
  MutexLock lock(mu_);
  if (!have_ || !pending_) return std::optional<std::string>();
  protocol::TLSKey key = KORVEL_TRY(Key());
  Bytes der = KORVEL_TRY(protocol::NewTLSCSR(key, doc_.names));
  return std::optional<std::string>(B64UrlEncode(der));
}

Result<Address> OriginalDst(int fd) {
  sockaddr_storage local{};
  socklen_t n = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n) != 0)
    return Fail(SysFail("getsockname", "", errno));
  bool v4 = local.ss_family == AF_INET;
  if (local.ss_family == AF_INET6) {
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(local);
    v4 = IN6_IS_ADDR_V4MAPPED(&a6.sin6_addr);
  }
  if (v4) {
    sockaddr_in dst{};
    socklen_t len = sizeof dst;
    if (::getsockopt(fd, SOL_IP, kOriginalDst, &dst, &len) != 0)
      return Fail(SysFail("getsockopt", "SO_ORIGINAL_DST", errno));
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &dst.sin_addr, 4);
    return Address{IPAddr::V4(b), ntohs(dst.sin_port)};
  }
  sockaddr_in6 dst{};
  socklen_t len = sizeof dst;
  if (::getsockopt(fd, SOL_IPV6, kOriginalDst, &dst, &len) != 0)
    return Fail(SysFail("getsockopt", "IP6T_SO_ORIGINAL_DST", errno));
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), &dst.sin6_addr, 16);
  return Address{IPAddr::V6(b), ntohs(dst.sin6_port)};
}

std::string LANTarget(const render::nft::NAT64Front& f) {
  auto ip = IPAddr::Parse(f.addr);
  if (!ip || !ip->Is6() || ip->Is4In6()) return "";
  const auto b = ip->As16();
  return fmt::format("{}.{}.{}.{}:{}", b[12], b[13], b[14], b[15], f.lan_port);
}

Front::Front(std::shared_ptr<TLS> tls) : tls_(std::move(tls)) {}

Front::~Front() { (void)Close(); }

void Front::SetFronts(const std::vector<render::nft::NAT64Front>& fronts) {
  auto t = std::make_shared<Table>();
  for (const auto& f : fronts)
    if (auto ip = IPAddr::Parse(f.addr)) (*t)[*ip] = f;
  table_.store(std::move(t));
}

std::optional<render::nft::NAT64Front> Front::Lookup(IPAddr ip, uint16_t port) const {
  auto t = table_.load();
  if (!t || port != 443) return std::nullopt;
  auto it = t->find(ip.Unmap());
  if (it == t->end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<const net::HttpClient> Front::ClientFor(const std::string& scheme,
                                                        const std::string& target) {
  const std::string base = scheme + "://" + target;
  MutexLock lock(clients_mu_);
  auto& c = clients_[base];
  if (!c) {
    net::ClientOptions o{.base_url = base,
                         .timeout = std::chrono::milliseconds(0),
                         .connect_timeout = std::chrono::milliseconds(10'000),
                         .no_proxy = true};
    o.tls.skip_verify = true;
    c = std::make_shared<net::HttpClient>(o);
  }
  return c;
}

net::Response Front::Proxy(const net::Request& req) {
  auto bad = [] {
    return net::MakeResponse(502, "text/plain; charset=utf-8", "the LAN service didn't answer");
  };
  auto f = DecodeTag(req.conn_tag);
  if (!f) return bad();
  const std::string target = Route->Upstream(*f);
  if (target.empty()) return bad();
  const std::string scheme = f->upstream == "https" ? "https" : "http";
  net::ClientRequest out{.method = req.method, .path = req.target, .body = req.body};
  for (const auto& [k, v] : req.headers.fields())
    if (!HopByHop(k) && !Forwarding(k)) out.headers.Add(k, v);
  out.headers.Set("X-Forwarded-For", ClientIP(req.remote_addr));
  out.headers.Set("X-Forwarded-Host", req.headers.Get("Host"));
  out.headers.Set("X-Forwarded-Proto", "https");
  auto resp = ClientFor(scheme, target)->Do(req.ctx, out);
  if (!resp) return bad();
  net::Response r{.status = resp->status, .body = std::move(resp->body)};
  for (const auto& [k, v] : resp->headers.fields())
    if (!HopByHop(k)) r.headers.Add(k, v);
  return r;
}

Result<uint16_t> Front::Start(const std::string& listen) {
  MutexLock lock(mu_);
  if (server_) return Fail("front: already started");
  net::ServerOptions opts{.max_body_bytes = size_t{64} << 20,
                          .header_timeout = std::chrono::seconds(15),
                          .worker_threads = 32};
  auto srv = std::make_unique<net::HttpServer>(
      opts, net::Handler([this](const net::Request& r) { return Proxy(r); }));
  net::TlsSelectConfig cfg{
      .accept = [this](int fd, std::string_view) -> std::optional<std::string> {
        auto dst = Route->Destination(fd);
        if (!dst) return std::nullopt;
        auto f = Lookup(dst->ip, dst->port);
        if (!f) return std::nullopt;
        return EncodeTag(*f);
      },
      .choose = [this](std::string_view,
                       std::string&) -> Result<std::shared_ptr<const net::TlsIdentity>> {
        // Every front serves the one certificate: the server name plays no part.
        auto c = tls_->Cert();
        if (!c) return Fail(kErrNoCertYet);
        return c;
      }};
  uint16_t port = KORVEL_TRY(srv->ListenTlsSelect(listen, std::move(cfg)));
  server_ = std::move(srv);
  return port;
}

Status Front::Close() {
  std::unique_ptr<net::HttpServer> srv;
  {
    MutexLock lock(mu_);
    srv = std::move(server_);
  }
  if (srv) srv->Close();
  return Ok();
}

}  // namespace korvel::edge::front
