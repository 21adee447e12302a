// Requests per second through the HTTPS front (keep-alive TLS from one
// client, the original destination from a fixed hook) to a loopback LAN
// service, next to the same client calling the LAN service directly; and
// splash handshakes per second with the certificate chosen by server name
// over 100 zones, next to a listener that serves one certificate. Each
// handshake is a new connection from the same bare client.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>

#include "base/encoding.h"
#include "base/file.h"
#include "base/json.h"
#include "crypto/pem.h"
#include "edge/front/front.h"
#include "edge/splash/splash.h"
#include "net/client.h"
#include "net/server.h"
#include "net/testing/tls_client.h"
#include "protocol/testing/tls_docs.h"

namespace {

using namespace korvel;
namespace fs = std::filesystem;

const std::string kZone = "acme.korvel.test";
const std::vector<std::string> kNames = {"*.acme.korvel.test",
                                         "t0123456789abcdef0123.tls.acme.korvel.test"};

struct Lan {
  net::HttpServer srv{net::ServerOptions{}, net::Handler([](const net::Request&) {
                        return net::MakeResponse(200, "text/plain", std::string(512, 'x'));
                      })};
  // Members are initialised in declaration order, so this has to stay below srv, which it calls.
  // Port 0 lets the kernel pick a free port, and the chosen one is kept here.
  uint16_t port = *srv.ListenTcp("127.0.0.1:0");
};

// Times one request after another through a single client, so a kept-alive connection is reused
// and its setup is spread over the run. The request is built once, outside the timed loop. The
// first failure or status other than 200 ends the run as an error instead of counting towards the
// rate.
void Call(benchmark::State& state, const net::HttpClient& c) {
  net::ClientRequest req{.path = "/index.html"};
  req.headers.Set("Host", "app.acme.korvel.test");
  for (auto _ : state) {
    auto r = c.Do(Context::Background(), req);
    if (!r || r->status != 200) {
      state.SkipWithError("request failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_DirectToLAN(benchmark::State& state) {
  // The library may call this function several times while it settles on an iteration count; being
  // static, the server and its port are set up once and serve every call.
  static Lan lan;
  net::HttpClient c(net::ClientOptions{.base_url = fmt::format("http://127.0.0.1:{}", lan.port),
                                       .no_proxy = true});
  Call(state, c);
}
// Wall-clock time sets the rate, because the work done on the server's threads would not show in
// the CPU time of the benchmark thread.
BENCHMARK(BM_DirectToLAN)->UseRealTime();

// The same client over keep-alive TLS to a LAN service that serves TLS
// itself: what TLS costs on its own, without the front's second hop.
void BM_DirectToLANOverTLS(benchmark::State& state) {
  protocol::testing::TestTLSCA ca;
  auto key = *crypto::PrivateKey::Generate(crypto::KeyType::kP256);
  auto doc = *ca.Issue(key.Public(), kZone, kNames);
  net::HttpServer srv{net::ServerOptions{}, net::Handler([](const net::Request&) {
                        return net::MakeResponse(200, "text/plain", std::string(512, 'x'));
                      })};
  uint16_t port = *srv.ListenTls(
      "127.0.0.1:0", {.cert_pem = doc.chain, .key_pem = crypto::MarshalPrivateKeyPEM(key)});
  net::ClientOptions o{.base_url = fmt::format("https://127.0.0.1:{}", port), .no_proxy = true};
  o.tls.skip_verify = true;
  net::HttpClient c(o);
  Call(state, c);
}
BENCHMARK(BM_DirectToLANOverTLS)->UseRealTime();

// Every connection was sent to one front; its LAN service is the bench's.
class FixedRoutes final : public edge::front::Routes {
 public:
  explicit FixedRoutes(uint16_t port) : port_(port) {}
  // Gives the same answer whatever the connection. The address is repeated in the SetFronts call
  // of BM_ThroughFront, so change both together.
  Result<edge::front::Address> Destination(int) const override {
    return edge::front::Address{*IPAddr::Parse("2001:db8:64::c0a8:10a"), 443};
  }
  // Ignores the front it is passed: the result is always the loopback port, and the front's own
  // lan_port of 80 plays no part in it.
  std::string Upstream(const render::nft::NAT64Front&) const override {
    return fmt::format("127.0.0.1:{}", port_);
  }

 private:
  uint16_t port_;
};

void BM_ThroughFront(benchmark::State& state) {
  static Lan lan;
  const fs::path dir = fs::temp_directory_path() / ("front-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto tls = std::make_shared<edge::front::TLS>((dir / "tls.key").string());
  (void)tls->Load(json::Marshal(protocol::testing::TestTLSCA::Pending(kZone, kNames)));
  protocol::testing::TestTLSCA ca;
  // The certificate must be issued for the front's own key, so the key file is read back after the
  // pending document is loaded and before the issued one replaces it.
  auto key = protocol::ParseTLSKey(AsBytes(*ReadFile((dir / "tls.key").string())));
  (void)tls->Load(json::Marshal(*ca.Issue(key->Public(), kZone, kNames)));
  edge::front::Front front(tls);
  front.Route = std::make_shared<FixedRoutes>(lan.port);
  front.SetFronts({{.addr = "2001:db8:64::c0a8:10a", .lan_port = 80, .upstream = "http"}});
  uint16_t port = *front.Start("127.0.0.1:0");
  net::ClientOptions o{.base_url = fmt::format("https://127.0.0.1:{}", port), .no_proxy = true};
  o.tls.skip_verify = true;
  net::HttpClient c(o);
  Call(state, c);
  (void)front.Close();
  fs::remove_all(dir);
}
BENCHMARK(BM_ThroughFront)->UseRealTime();

// Takes the names in turn: with 100 of them, iteration 0 asks for the first, 99 for the last and
// 100 for the first again. The list must not be empty, since its size is the divisor. The request
// text is empty, as only the handshake counts.
void Handshakes(benchmark::State& state, uint16_t port, const std::vector<std::string>& names) {
  size_t i = 0;
  for (auto _ : state) {
    auto o = net::testing::TlsRequest({.port = port, .server_name = names[i++ % names.size()]}, "");
    if (!o.handshake) {
      state.SkipWithError("handshake failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_OneCertificateHandshakes(benchmark::State& state) {
  protocol::testing::TestTLSCA ca;
  auto key = *crypto::PrivateKey::Generate(crypto::KeyType::kP256);
  auto doc = *ca.Issue(key.Public(), kZone, kNames);
  net::HttpServer srv(net::ServerOptions{},
                      net::Handler([](const net::Request&) { return net::Response{}; }));
  uint16_t port = *srv.ListenTls(
      "127.0.0.1:0", {.cert_pem = doc.chain, .key_pem = crypto::MarshalPrivateKeyPEM(key)});
  Handshakes(state, port, {"www.acme.korvel.test"});
}
BENCHMARK(BM_OneCertificateHandshakes)->UseRealTime();

void BM_SplashHandshakes100Zones(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("splash-bench-" + std::to_string(::getpid()));
  // Clears what an earlier process with the same pid may have left, so the state directory starts
  // empty.
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto s = *edge::splash::Splash::New({.ControlURL = "http://127.0.0.1:1",
                                       .Org = "org",
                                       .AnchorKid = "kid",
                                       .ControllerID = "ctl",
                                       .StateDir = dir.string(),
                                       .Suffix = "korvel.test",
                                       .Log = [](const std::string&) {}});
  protocol::SplashTLSDoc pending, issued;
  std::vector<std::string> sni;
  for (int i = 0; i < 100; ++i) {
    const std::string zone = fmt::format("z{:03}.korvel.test", i);
    const std::vector<std::string> names{"*." + zone, "t0123456789abcdef0123.tls." + zone};
    pending.certs.push_back(protocol::testing::TestTLSCA::Pending(zone, names));
    sni.push_back("www." + zone);
  }
  (void)s->LoadDoc(json::Marshal(pending));
  protocol::testing::TestTLSCA ca;
  // The issued certificates need the public key of each zone, so this snapshot has to follow the
  // load of the pending document; at() below throws for a zone without a key.
  auto keys = s->Snapshot().tls_keys;
  for (const auto& e : pending.certs)
    issued.certs.push_back(
        *ca.Issue(protocol::ParseTLSKey(keys.at(e.zone))->Public(), e.zone, e.names));
  (void)s->LoadDoc(json::Marshal(issued));
  uint16_t port = *s->Serve("127.0.0.1:0");
  Handshakes(state, port, sni);
  // Closed before its state directory is deleted, so the listener is not left running over missing
  // files.
  s->Close();
  fs::remove_all(dir);
}
BENCHMARK(BM_SplashHandshakes100Zones)->UseRealTime();

}  // namespace
