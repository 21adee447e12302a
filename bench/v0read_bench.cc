// The stand-up reads a predecessor read file of a whole org: Parse of a
// 5,000-device read (ten rules each) next to a bare Boost.JSON parse of the
// same bytes, and the policy diff and reach map over the parsed read.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <boost/json.hpp>

#include "core/netpolicy/reservations_render.h"
#include "v0read/diff.h"
#include "v0read/read.h"
#include "v0read/testing/readfile.h"

namespace korvel::v0read {
namespace {

namespace bj = boost::json;

// Every tenth device serves 443/tcp to the org.
const std::string& BigRead() {
  static const std::string text = [] {
    auto f = testing::ValidRead();
    bj::array devices;
    for (int i = 0; i < 5000; ++i) {
      auto d = testing::Device(fmt::format("10.1.{}.{}", 1 + i / 250, 1 + i % 250),
                               fmt::format("host-{}", i));
      auto& in = d["firewall"].as_object()["inbound"].as_array();
      for (int k = 0; k < 7; ++k)
        in.push_back(bj::object{{"port", 1000 + k}, {"proto", "tcp"}, {"host", "any"}});
      if (i % 10 == 0)
        in.push_back(bj::object{{"port", 443}, {"proto", "tcp"}, {"host", "any"}});
      else
        d["resource_ports"] = bj::array{};
      devices.push_back(std::move(d));
    }
    f["devices"] = std::move(devices);
    testing::Counts(f);
    return testing::Text(f);
  }();
  return text;
}

void BM_ParseRead(benchmark::State& state) {
  const auto& text = BigRead();
  for (auto _ : state) {
    auto r = Parse(text);
    if (!r) state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * int64_t(text.size()));
}
BENCHMARK(BM_ParseRead)->Unit(benchmark::kMillisecond);

void BM_BoostJSONParse(benchmark::State& state) {
  const auto& text = BigRead();
  for (auto _ : state) benchmark::DoNotOptimize(bj::parse(text));
  state.SetBytesProcessed(state.iterations() * int64_t(text.size()));
}
BENCHMARK(BM_BoostJSONParse)->Unit(benchmark::kMillisecond);

void BM_Diff(benchmark::State& state) {
  auto r = Parse(BigRead());
  core::ReservationRenderSet none;
  for (auto _ : state) benchmark::DoNotOptimize(r->Diff(none, Probe{}));
}
BENCHMARK(BM_Diff)->Unit(benchmark::kMillisecond);

void BM_Reach(benchmark::State& state) {
  auto r = Parse(BigRead());
  for (auto _ : state) benchmark::DoNotOptimize(r->Reach());
}
BENCHMARK(BM_Reach)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace korvel::v0read
