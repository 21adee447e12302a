// One site gateway's native configuration rendered end to end (the builder
// with its validator, then the YAML text) for an org of 2 CAs, 10
// lighthouses, 300 rules, 40 NAT targets and 20 egress exits, next to
// yaml-cpp emitting the same document from a tree parsed beforehand. Every
// generation bump re-renders the whole org, so renders per second is the
// figure that matters.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>

#include "render/dadaze/korvel.h"
#include "render/dadaze/test_fixture.h"

namespace {

using namespace korvel;
using namespace korvel::render::dadaze;

IPAddr A(const std::string& s) { return testing::A(s.c_str()); }
IPPrefix P(const std::string& s) { return testing::P(s.c_str()); }

const char* const kZones[] = {"office", "lab", "plant", "store"};

struct Input {
  render::profile::KorvelProfile profile;
  Org org;
  Device gateway;
};

const Input& Gateway() {
  static const Input* in = [] {
    auto* in = new Input{*render::profile::Korvel(), testing::SampleOrg(), {}};
    Org& o = in->org;
    for (const char* z : kZones) o.Zones[z] = Zone{true, true, false, false};
    o.Lighthouses.clear();
    for (int i = 0; i < 10; ++i)
      o.Lighthouses.push_back({A(fmt::format("fd00:1::{:x}", 0x100 + i)),
                               A(fmt::format("100.124.4.{}", 100 + i)),
                               {fmt::format("198.51.100.{}:4242", i + 1)},
                               false});
    // A third of the rules target groups (never repeated for NAT
    // addresses), the rest a zone each.
    for (int i = 0; i < 300; ++i) {
      Rule r;
      r.ID = fmt::format("rule{}", i);
      r.Port = i % 7 == 0 ? PortValue("profiles") : PortValue(1000 + i);
      r.Proto = i % 2 ? "tcp" : "udp";
      r.FromCA = "own";
      r.FromGroups = {fmt::format("team{}", i % 12)};
      if (i % 3 == 0)
        r.ToGroups = {"gw"};
      else
        r.ToZones = {kZones[i % 4]};
      o.Rules.push_back(std::move(r));
    }
    Device& d = in->gateway;
    d.ID = "gw1";
    d.Kind = DeviceKind::kGateway;
    d.Groups = {"gw"};
    for (int i = 0; i < 40; ++i)
      d.NATTargets.push_back({A(fmt::format("100.116.0.{}", 10 + i)), kZones[i % 4], {"web"}});
    for (int i = 0; i < 20; ++i)
      d.EgressExits.push_back(
          {P(fmt::format("203.0.{}.0/24", 100 + i)), i % 2 == 0, {"sales"}, {P("100.124.4.0/24")}});
    return in;
  }();
  return *in;
}

std::string Render() {
  const Input& in = Gateway();
  Result<M> m = BuildKorvel(in.profile, in.org, in.gateway, {});
  if (!m) std::abort();
  Result<std::string> text = render::dadaze::YAML(*m);
  if (!text) std::abort();
  return std::move(*text);
}

void BM_GatewayRender(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = Render();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["renders_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["doc_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_GatewayRender);

void BM_YamlCppEmitSameDocument(benchmark::State& state) {
  const YAML::Node node = YAML::Load(Render());
  for (auto _ : state) {
    YAML::Emitter out;
    out << node;
    benchmark::DoNotOptimize(out.c_str());
  }
  state.counters["emits_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_YamlCppEmitSameDocument);

}  // namespace
