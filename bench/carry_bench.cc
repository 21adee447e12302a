// Signed admin calls per second through two software-key profiles sharing
// one key, against an admin API on loopback that answers at once:
// - HomeOwnOrg: the home profile calling its own org (nothing carried);
// - VisitCarrying: the visit's profile calling its client org, carrying the
//   home statement kept in the home profile's file and not yet due, so each
//   call loads the home profile under the renewal lock and asks nothing of
//   the home.
// Both reserve each counter in their profile file. The ratio is what
// carrying costs per call.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "adminclient/client.h"
#include "base/encoding.h"
#include "base/timefmt.h"
#include "cliprofile/carry.h"
#include "cliprofile/profile.h"
#include "net/server.h"
#include "protocol/home_statement.h"
#include "protocol/keys.h"

namespace korvel::cliprofile {
namespace {

struct Env {
  std::string dir;
  std::string home_path;
  std::string visit_path;
  std::unique_ptr<net::HttpServer> server;
  std::string api;

  Env() {
    char tmpl[] = "/tmp/carry-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    home_path = dir + "/home.json";
    visit_path = dir + "/visit.json";
    server = std::make_unique<net::HttpServer>(
        net::ServerOptions{}, net::Handler([](const net::Request&) {
          return net::MakeResponse(200, "application/json", R"({"ok":true,"result":{}})");
        }));
    Result<uint16_t> port = server->ListenTcp("127.0.0.1:0");
    if (!port) std::abort();
    api = "http://127.0.0.1:" + std::to_string(*port);

    std::array<uint8_t, 32> seed{};
    seed.fill(7);
    auto device = protocol::NewEd25519Signer(protocol::Ed25519KeyFromSeed(seed));
    seed.fill(9);
    auto controller = protocol::NewEd25519Signer(protocol::Ed25519KeyFromSeed(seed));
    const int64_t now = UnixMilli(Now());
    protocol::PublicKey k = device->Public();
    protocol::HomeStatement st{.home = "org_home",
                               .sub = "usr_1",
                               .keys = {{.kid = k.Kid(),
                                         .alg = k.Alg,
                                         .pub = B64UrlEncode(k.Raw),
                                         .key_kind = "tpm",
                                         .kinds = {"admin"},
                                         .status = "approved"}},
                               .rev = 1,
                               .iat = now,
                               .not_after = now + 3'600'000};
    Result<protocol::Envelope> env = protocol::SealHomeStatement(*controller, st);
    if (!env) std::abort();

    Profile home;
    home.API = api;
    home.Aud = "ctl_home";
    home.Org = "org_home";
    home.seed = Bytes(32, 7);
    home.Statement = Carried{B64UrlEncode(env->Marshal()), st.iat, st.not_after, ""};
    if (!home.write(home_path)) std::abort();
    Profile visit;
    visit.API = api;
    visit.Aud = "ctl_client";
    visit.Org = "org_client";
    visit.seed = Bytes(32, 7);
    visit.Home = HomeSeat{home_path, api, "ctl_home", "org_home"};
    if (!visit.write(visit_path)) std::abort();
  }
  ~Env() {
    server.reset();
    std::filesystem::remove_all(dir);
  }
};

Env& TheEnv() {
  static Env env;
  return env;
}

void Calls(benchmark::State& state, bool visit) {
  Env& env = TheEnv();
  const std::string& path = visit ? env.visit_path : env.home_path;
  Result<Profile> p = Load(path);
  if (!p) std::abort();
  Result<adminclient::Client> c = CarryingClient(*p, path, nullptr);
  if (!c) std::abort();
  for (auto _ : state) {
    Result<adminclient::Answer> a =
        c->Call(Context::Background(), "user", "list", adminclient::Request{});
    if (!a || !a->resp.ok) {
      state.SkipWithError("call failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_HomeOwnOrg(benchmark::State& state) { Calls(state, false); }
void BM_VisitCarrying(benchmark::State& state) { Calls(state, true); }
BENCHMARK(BM_HomeOwnOrg)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_VisitCarrying)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace korvel::cliprofile
