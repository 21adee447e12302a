// Hot paths of the base library: every signed request decodes base64url and
// hashes its body; every refusal quotes a value; logs and documents format
// and parse RFC 3339 times.
#include <benchmark/benchmark.h>

#include "base/encoding.h"
#include "base/gotext.h"
#include "base/ip.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/timefmt.h"

namespace korvel {
namespace {

void BM_B64UrlDecode(benchmark::State& state) {
  std::string enc = B64UrlEncode(RandomBytes(static_cast<size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(B64UrlDecode(enc));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_B64UrlDecode)->Arg(64)->Arg(4096)->Arg(65536);

void BM_Sha256(benchmark::State& state) {
  Bytes data = RandomBytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(Sha256(data));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sha256)->Arg(64)->Arg(65536);

void BM_Quote(benchmark::State& state) {
  std::string s = "a display name with caf\u00e9, \t and \xff inside";
  for (auto _ : state) benchmark::DoNotOptimize(Quote(s));
}
BENCHMARK(BM_Quote);

void BM_ParseRFC3339(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ParseRFC3339("2026-12-15T03:16:48.123456+01:00"));
}
BENCHMARK(BM_ParseRFC3339);

void BM_FormatRFC3339Nano(benchmark::State& state) {
  Time t = Now();
  for (auto _ : state) benchmark::DoNotOptimize(FormatRFC3339Nano(t));
}
BENCHMARK(BM_FormatRFC3339Nano);

void BM_NewID(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(NewID("org"));
}
BENCHMARK(BM_NewID);

void BM_ParsePrefix(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(IPPrefix::Parse("fd00:1234:5678::/48"));
}
BENCHMARK(BM_ParsePrefix);

}  // namespace
}  // namespace korvel
