// Marshal and Unmarshal of a ten-field record shaped like a device request.
#include <benchmark/benchmark.h>

#include <chrono>

#include "base/json.h"
#include "base/json_impl.h"

namespace {

// Times three operations on the one fixed record from Sample(): struct to text, text back to
// struct, and Parse, which gets the same text but no struct to fill. The two reading benchmarks
// make their text before the loop, so encoding isn't in their time.
struct Agent {
  std::string version;
  std::string os;
  std::string arch;
};
BOOST_DESCRIBE_STRUCT(Agent, (), (version, os, arch))

struct Req {
  std::string op;
  int pv = 0;
  std::string aud;
  std::string org;
  int64_t ts = 0;
  std::string nonce;
  uint64_t ctr = 0;
  std::vector<std::string> caps;
  Agent agent;
  std::optional<std::string> tls_csr;
};
BOOST_DESCRIBE_STRUCT(Req, (), (op, pv, aud, org, ts, nonce, ctr, caps, agent, tls_csr))
KORVEL_JSON_LOCAL(Req);

// The values are matched to Req's fields by position, so a reordered field needs the same move
// here. ctr is the largest uint64_t, which neither int64_t nor double can hold exactly, and
// tls_csr is left empty.
Req Sample() {
  return Req{"checkin",
             1,
             "ctl_01hx3k9d2q8w",
             "org_01hx3k9d2q8wzv4m7c1n",
             1797218208123,
             "3q2-7wAAAAAAAAAAAAAAAA",
             18446744073709551615u,
             {"nat64", "tls", "wedge"},
             Agent{"1.4.2", "windows", "amd64"},
             std::nullopt};
}

void BM_Marshal(benchmark::State& state) {
  Req r = Sample();
  for (auto _ : state) benchmark::DoNotOptimize(korvel::json::Marshal(r));
  state.SetBytesProcessed(state.iterations() * korvel::json::Marshal(r).size());
}
BENCHMARK(BM_Marshal);

void BM_Unmarshal(benchmark::State& state) {
  std::string text = korvel::json::Marshal(Sample());
  for (auto _ : state) {
    // A fresh Req each time keeps one pass from reusing the strings and vector of the last.
    Req r;
    auto st = korvel::json::Unmarshal(text, &r);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_Unmarshal);

void BM_Parse(benchmark::State& state) {
  std::string text = korvel::json::Marshal(Sample());
  for (auto _ : state) benchmark::DoNotOptimize(korvel::json::Parse(text));
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_Parse);

}  // namespace
