// Round trips through HttpServer and HttpClient on one kept-alive
// connection: the fixed cost of a request in the network layer.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "net/client.h"
#include "net/server.h"

namespace korvel::net {
namespace {

// The answer is the same whatever the request holds, so the handler adds next to nothing to the
// round trip.
Response Small(const Request& r) {
  return MakeResponse(200, "application/json", "{\"ok\":true}\n");
}

void RoundTrip(benchmark::State& state, bool unix_socket) {
  HttpServer srv({}, Handler(Small));
  ClientOptions opts;
  std::string sock;
  if (unix_socket) {
    // The process id keeps two runs at once from claiming the same socket path.
    sock = std::filesystem::temp_directory_path() /
           ("korvel-net-bench-" + std::to_string(::getpid()) + ".sock");
    if (!srv.ListenUnix(sock)) {
      state.SkipWithError("listen");
      return;
    }
    opts.base_url = "http://signer";
    opts.unix_socket = sock;
  } else {
    // Port 0 lets the system choose a free port; the chosen one comes back and goes into base_url.
    auto port = srv.ListenTcp("127.0.0.1:0");
    if (!port) {
      state.SkipWithError("listen");
      return;
    }
    opts.base_url = "http://127.0.0.1:" + std::to_string(*port);
  }
  // One client serves all iterations, so its setup stays outside the timing. Declared after srv,
  // it is destroyed first, while the server still exists.
  HttpClient client(opts);
  ClientRequest req;
  req.method = "POST";
  req.path = "/v1/signer/SignDoc";
  req.body = std::string(512, 'a');
  for (auto _ : state) {
    auto got = client.Do(Context::Background(), req);
    if (!got || got->status != 200) {
      state.SkipWithError("call failed");
      break;
    }
  }
}

void BM_RoundTripTcp(benchmark::State& state) { RoundTrip(state, false); }
void BM_RoundTripUnix(benchmark::State& state) { RoundTrip(state, true); }
BENCHMARK(BM_RoundTripTcp)->UseRealTime();
BENCHMARK(BM_RoundTripUnix)->UseRealTime();

}  // namespace
}  // namespace korvel::net
