// The signer RPC's fixed cost: the operation listing and one small typed
// operation through the signer client over the local socket, and the same
// handler called in-process. Each reports the median of its calls (p50_us)
// besides the mean.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

// The test operations' records are test-only: their codecs are compiled where used.
#include "base/json_impl.h"
#include "signer/rpc/client.h"
#include "signer/rpc/handler.h"
#include "signer/rpc/listener.h"
#include "signer/rpc/test_ops.h"

namespace korvel::signer {
namespace {

using Clock = std::chrono::steady_clock;

// Times each call of fn and reports the median.
template <class F>
void Timed(benchmark::State& state, F fn) {
  std::vector<double> us;
  us.reserve(100000);
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!fn()) {
      state.SkipWithError("call failed");
      return;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  if (us.empty()) return;
  std::nth_element(us.begin(), us.begin() + us.size() / 2, us.end());
  state.counters["p50_us"] = us[us.size() / 2];
}

void OverSocket(benchmark::State& state, bool listing) {
  std::atomic<int> calls{0};
  testing::ServedSocket sock(testing::TestOps(&calls));
  if (!sock.status()) {
    state.SkipWithError("listen");
    return;
  }
  Client c = UnixClient(sock.path());
  if (listing) {
    net::ClientRequest req{.method = "GET", .path = c.Base + "/v1/signer/ops"};
    Timed(state, [&] {
      auto r = c.HTTP->Do(Context::Background(), req);
      return r && r->status == 200;
    });
  } else {
    testing::EchoReq req{.text = "hello", .n = 1};
    Timed(state, [&] {
      testing::EchoResp out;
      return c.Call(Context::Background(), "Echo", req, &out).has_value();
    });
  }
}

void InProcess(benchmark::State& state, bool listing) {
  std::atomic<int> calls{0};
  net::Handler h = Handler(testing::TestOps(&calls));
  net::Request req{.method = listing ? "GET" : "POST"};
  req.path = req.target = listing ? "/v1/signer/ops" : "/v1/signer/Echo";
  if (!listing) req.body = json::Marshal(testing::EchoReq{.text = "hello", .n = 1});
  Timed(state, [&] { return h(req).status == 200; });
}

void BM_ListingUnixSocket(benchmark::State& s) { OverSocket(s, true); }
void BM_ListingInProcess(benchmark::State& s) { InProcess(s, true); }
void BM_EchoCallUnixSocket(benchmark::State& s) { OverSocket(s, false); }
void BM_EchoInProcess(benchmark::State& s) { InProcess(s, false); }
BENCHMARK(BM_ListingUnixSocket)->UseRealTime()->Iterations(5000);
BENCHMARK(BM_ListingInProcess)->UseRealTime()->Iterations(5000);
BENCHMARK(BM_EchoCallUnixSocket)->UseRealTime()->Iterations(5000);
BENCHMARK(BM_EchoInProcess)->UseRealTime()->Iterations(5000);

}  // namespace
}  // namespace korvel::signer
