// What one probe pass costs beyond the runs it makes: 200 orgs, each with
// one live hosted lighthouse, probed by a scripted runner that answers
// every handshake and echo at once, so the pass is its reads, its
// recording and its echo bookkeeping. Beside it, the bare loop: the
// directory read, then one org transaction per org reading its row. The
// real `korvel signer` (swtpm) makes the orgs and issues each org's probe
// certificate once, before timing. Needs swtpm and KORVEL_TEST_PG.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/gcc_warnings.h"
#include "core/core.h"
#include "core/edge/init_edge.h"
#include "core/org/create.h"
#include "core_bench_db.h"
#include "core_signer.h"
#include "edge/placement/prober.h"
#include "store/store.h"

namespace korvel::edge::placement {
namespace {

constexpr int kOrgs = 200;

using core::bench::Die;

struct Env : core::bench::SignerCore {
  Prober prober{core};
};

Env& Shared() {
  static Env* env = [] {
    KORVEL_GCC_IGNORE("-Wmaybe-uninitialized")  // g++ 12 misreads the wiring's cleanup
                                                // may find unmade
    auto* e = new Env;
    const Context& ctx = Context::Background();
    core::bench::StartSignerCore(*e, {.controller_id = "ctl_probe1",
                                      .urls = {"https://control.example"},
                                      .store = {.session_params = store::ControlSession()},
                                      .parts = {core::InitEdge}});

    const std::string host = "dev_00000000000000000000000001";
    std::string sql = core::bench::ActiveOrgSQL("org_pop", "pop", "fd00:ffff::/48");
    sql +=
        "INSERT INTO identity_keys (kid, alg, pub) VALUES ('kaaaaaaaaaaaaaaaaaaaaaaaaaa', "
        "'ed25519', '\\x01');"
        "INSERT INTO devices (id, org_id, kid, kind, name, status, v6_addr, host_pub) VALUES ('" +
        host +
        "', 'org_pop', 'kaaaaaaaaaaaaaaaaaaaaaaaaaa', 'edgehost', 'h1', 'active', 'fd00:ffff::1', "
        "'\\x01');"
        "INSERT INTO edge_hosts (device_id, org_id, kid, role, public_v4, port_lo, port_hi, cap, "
        "instances) VALUES ('" +
        host +
        "', 'org_pop', 'kaaaaaaaaaaaaaaaaaaaaaaaaaa', 'lighthouse', '198.51.100.1', 2000, "
        "60000, 2000, '[]');";
    for (int i = 0; i < kOrgs; ++i) {
      auto org = core::CreateOrg(
          e->core, ctx,
          {.handle = fmt::format("p{:04d}", i), .Actor = "operator:local", .OwnerLess = true});
      if (!org) Die("org", org.error());
      std::string dev = fmt::format("dev_1{:025d}", i), kid = core::bench::Kid(i + 1);
      sql += fmt::format(
          "INSERT INTO identity_keys (kid, alg, pub) VALUES ('{3}', 'ed25519', '\\x01');"
          "INSERT INTO devices (id, org_id, kid, kind, name, status, v6_addr, host_pub) SELECT "
          "'{1}', '{0}', '{3}', 'lighthouse', 'lh', 'active', set_masklen(v6_prefix, 128) + "
          "{4}, '\\x01' FROM orgs WHERE id = '{0}';"
          "INSERT INTO edge_ports (host, port, org_id, kind) VALUES ('{2}', {4}, '{0}', "
          "'lighthouse');"
          "INSERT INTO edge_placements (id, org_id, host_id, kind, name, port, v6_addr, image, "
          "device_id, live_since) SELECT 'plc_1{5:025d}', '{0}', '{2}', 'lighthouse', "
          "'lh-{5}', {4}, set_masklen(v6_prefix, 128) + 9, 'sha256:{6}', '{1}', now() FROM orgs "
          "WHERE id = '{0}';",
          org->id, dev, host, kid, 2000 + i, i, std::string(64, 'a'));
    }
    if (Status s = core::bench::Sql(e->db.admin_url, sql); !s) Die("seed", s.error());

    e->prober.Run = [](const Context&, const dadaze::engine::Logger&, const probe::Key&,
                       std::string_view, const std::vector<std::string>&,
                       const std::vector<probe::Target>& ts, Duration,
                       std::string_view) -> probe::Probed {
      std::map<std::string, probe::Result> out;
      for (const probe::Target& t : ts)
        out[t.Placement] = {
            .OK = true, .RTT = std::chrono::milliseconds(3), .EchoSent = 3, .EchoReplies = 3};
      return {.results = std::move(out), .err = Ok()};
    };
    // The first pass issues the 200 probe certificates; timed passes reuse them.
    if (Status s = e->prober.Probe(ctx); !s) Die("first pass", s.error());
    return e;
  }();
  KORVEL_GCC_IGNORE_END
  return *env;
}

void BM_ProbePass(benchmark::State& state) {
  Env& e = Shared();
  for (auto _ : state)
    if (Status st = e.prober.Probe(Context::Background()); !st)
      return state.SkipWithError(st.error().text().c_str());
  state.counters["orgs"] = kOrgs;
}
BENCHMARK(BM_ProbePass)->Unit(benchmark::kMillisecond)->MinTime(5);

void BM_BareOrgLoop(benchmark::State& state) {
  Env& e = Shared();
  for (auto _ : state)
    if (Status st = core::bench::WalkOrgs(e.core); !st)
      return state.SkipWithError(st.error().text().c_str());
  state.counters["orgs"] = kOrgs;
}
BENCHMARK(BM_BareOrgLoop)->Unit(benchmark::kMillisecond)->MinTime(5);

}  // namespace
}  // namespace korvel::edge::placement
