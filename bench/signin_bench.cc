// One whole browser sign-in against the test identity provider with the
// scripted browser (discovery, loopback listener, authorization redirect,
// callback, token exchange with PKCE, the drained stop), next to one bare
// loopback GET to an HttpServer in the same run. A sign-in far above the
// bare GET's few round trips points at the stop (it may wait up to 2 s for
// a page still being written) or at the listener's set-up.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "auth/testing/idp.h"
#include "net/client.h"
#include "net/server.h"
#include "signin/flow.h"

namespace korvel::signin {
namespace {

void BM_SignIn(benchmark::State& state) {
  auth::testing::TestIdp idp;
  for (auto _ : state) {
    auth::testing::ScriptedBrowser browser;
    Flow f;
    f.sso = {idp.issuer(), "client-1", "api://client-1/.default"};
    f.open = browser.Opener();
    Result<Tokens> t = f.SignIn(Context::Background(), "nonce");
    if (!t) {
      state.SkipWithError(t.error().text().c_str());
      break;
    }
    browser.Wait();
  }
}
BENCHMARK(BM_SignIn)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareLoopbackGet(benchmark::State& state) {
  net::HttpServer server(net::ServerOptions{}, net::Handler([](const net::Request&) {
                           return net::MakeResponse(200, "text/plain", "ok");
                         }));
  Result<uint16_t> port = server.ListenTcp("127.0.0.1:0");
  if (!port) std::abort();
  net::HttpClient client(net::ClientOptions{});
  net::ClientRequest req;
  req.path = "http://127.0.0.1:" + std::to_string(*port) + "/";
  for (auto _ : state) {
    Result<net::Response> r = client.Do(Context::Background(), req);
    if (!r || r->status != 200) {
      state.SkipWithError("the bare GET failed");
      break;
    }
  }
}
BENCHMARK(BM_BareLoopbackGet)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace korvel::signin
