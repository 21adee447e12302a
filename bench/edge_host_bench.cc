// One steady pass of an edge host's local work (Report and Reconcile, no
// check-in) over 150 placements with a recording runtime that already runs
// every instance on its image (the pass: report, reconcile, report), next
// to bare reads of the files that pass reads, as often as it reads them
// (each placement's device state, identity, parameters, restart record and
// status, and the memory figures once per report). A steady pass must write nothing: "written"
// counts the files whose modification time moved during the run.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>

#include "base/file.h"
#include "base/json.h"
#include "edge/host/host.h"

namespace {

using namespace korvel;
using namespace korvel::edge;

constexpr int kPlacements = 150;
const std::string kImage = "sha256:" + std::string(64, 'a');

class SteadyRuntime final : public host::Runtime {
 public:
  Status Ensure(const Context&, const host::Spec& s) override {
    states[s.Placement.id] = {.ID = s.Placement.id, .Running = true, .Image = s.Placement.image};
    return WriteFileDurable(s.Dir + "/run/status.json",
                            fmt::format(R"({{"state":"listening","port":{}}})", s.Placement.port),
                            0644);
  }
  Result<std::map<std::string, host::State>> List(const Context&) override { return states; }
  Status Remove(const Context&, const std::string& id) override {
    states.erase(id);
    return Ok();
  }
  Status Restart(const Context&, const std::string&) override { return Ok(); }
  std::map<std::string, host::State> states;
};

struct Fixture {
  std::string dir;
  std::shared_ptr<SteadyRuntime> rt = std::make_shared<SteadyRuntime>();
  std::unique_ptr<host::Host> h;
  std::vector<std::string> files;
  std::map<std::string, std::filesystem::file_time_type> mtimes;

  Fixture() {
    char tmpl[] = "/tmp/korvel-edge-host-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    device::State s;
    s.seed = Bytes(32, 9);
    s.host = Bytes(32, 8);
    s.dev = "dev_host";
    s.have.trust = -1;
    protocol::PlacementDoc doc{.host = "dev_host"};
    for (int i = 0; i < kPlacements; ++i)
      doc.placements.push_back({.id = fmt::format("plc_{:03}", i),
                                .org = "org_a",
                                .kind = "lighthouse",
                                .name = fmt::format("lh-{}", i),
                                .addr = "fd00::1",
                                .port = 4242 + i,
                                .image = kImage});
    s.docs["placement"] = ToBytes(json::Marshal(doc));
    std::filesystem::create_directories(dir + "/state");
    (void)WriteFileDurable(dir + "/state/host-state.json", json::Marshal(s), 0600);
    std::FILE* devnull = std::fopen("/dev/null", "w");
    auto made = host::Host::New({.ControlURL = "http://127.0.0.1:1",
                                 .Org = "org_op",
                                 .AnchorKid = "k",
                                 .ControllerID = "ctl",
                                 .Name = "h",
                                 .StateDir = dir + "/state",
                                 .Report = {.role = "lighthouse",
                                            .public_v4 = "192.0.2.1",
                                            .port_lo = 4242,
                                            .port_hi = 4400,
                                            .cap = 150},
                                 .RT = rt,
                                 .Log = devnull});
    h = std::move(*made);
    (void)h->Reconcile(Context::Background());
    for (const auto& p : doc.placements) {
      std::string d = dir + "/state/instances/" + p.id;
      // As often as the pass reads each: the report's two files once per
      // report.
      for (const char* f :
           {"/run/state.json", "/identity.json", "/params.json", "/restart.json", "/restart.json",
            "/run/status.json", "/restart.json", "/run/status.json"})
        files.push_back(d + f);
    }
    files.push_back("/proc/meminfo");
    files.push_back("/proc/meminfo");
    for (auto& e : std::filesystem::recursive_directory_iterator(dir + "/state/instances"))
      mtimes[e.path()] = e.last_write_time();
  }
  int Written() const {
    int n = 0;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir + "/state/instances"))
      if (mtimes.at(e.path()) != e.last_write_time()) ++n;
    return n;
  }
};

Fixture& F() {
  static Fixture* f = new Fixture();
  return *f;
}

void BM_SteadyTickLocal(benchmark::State& state) {
  Fixture& f = F();
  const Context ctx = Context::Background();
  for (auto _ : state) {
    auto rep = f.h->Report(ctx);
    benchmark::DoNotOptimize(rep);
    Status st = f.h->Reconcile(ctx);
    if (!st) state.SkipWithError(st.error().text().c_str());
    auto after = f.h->Report(ctx);
    benchmark::DoNotOptimize(after);
  }
  state.counters["written"] = f.Written();
}
BENCHMARK(BM_SteadyTickLocal)->Unit(benchmark::kMillisecond);

void BM_BareReads(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state)
    for (const auto& path : f.files) {
      auto r = ReadFile(path);
      benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_BareReads)->Unit(benchmark::kMillisecond);

}  // namespace
