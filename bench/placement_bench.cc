// What the placement reconciler and the placement document cost. A steady
// pass (every org placed and live on both lighthouse hosts, nothing to
// change) over 1,000 orgs, next to a bare walk of the same orgs: the
// directory read, then one org transaction per org reading its row. And
// the placement document of a host with 150 enrolled placements, next to
// the bare read of its placements in the same render transaction. Needs
// KORVEL_TEST_PG.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "core/core.h"
#include "core/edge/edge_hosts.h"
#include "core_bench_db.h"
#include "edge/placement/reconciler.h"
#include "store/db/devices.h"
#include "store/db/edge.h"
#include "store/db/instance.h"
#include "store/db/models_devices.h"
#include "store/db/orgs.h"
#include "store/store.h"

namespace korvel::edge::placement {
namespace {

constexpr int kOrgs = 1000;
constexpr int kDocPlacements = 150;
const std::string kImage = "sha256:" + std::string(64, 'a');

struct Env {
  core::Core core;
  std::string error;
  std::string doc_host;  // the host of the document benchmark, in org_bop
};

using core::bench::Kid;
std::string DevID(int n) { return fmt::format("dev_{:026d}", n); }

Env& Shared() {
  return core::bench::SharedEnv<Env>([](Env& e, const store::testing::TestDatabase& d) {
    std::string sql = core::bench::ActiveOrgSQL("org_bop", "bop", "fd00:ffff::/48");
    sql += "UPDATE orgs SET status = 'suspended' WHERE id = 'org_bop';";
    e.core.EdgeOrg = "bop";
    int serial = 1;
    auto device = [&](const std::string& org, const std::string& kind, int n) {
      sql += fmt::format(
          "INSERT INTO identity_keys (kid, alg, pub) VALUES ('{}', 'ed25519', "
          "'\\x01');"
          "INSERT INTO devices (id, org_id, kid, kind, name, status, v6_addr, "
          "host_pub) VALUES ('{}', '{}', '{}', '{}', 'd{}', 'active', "
          "'fd00::{:x}', '\\x01');",
          Kid(n), DevID(n), org, Kid(n), kind, n, n);
    };
    std::vector<std::string> hosts;
    for (int h = 0; h < 3; ++h) {
      int n = serial++;
      device("org_bop", "edgehost", n);
      hosts.push_back(DevID(n));
      sql += fmt::format(
          "INSERT INTO edge_hosts (device_id, org_id, kid, role, public_v4, port_lo, port_hi, "
          "cap, instances) VALUES ('{}', 'org_bop', '{}', '{}', '198.51.100.{}', 2000, 60000, "
          "2000, '[]');",
          DevID(n), Kid(n), h < 2 ? "lighthouse" : "relay", h + 1);
    }
    e.doc_host = hosts[2];
    for (int i = 0; i < kOrgs; ++i) {
      std::string org = fmt::format("org_b{:04d}", i);
      sql += core::bench::ActiveOrgSQL(org, fmt::format("b{:04d}", i),
                                       fmt::format("fd00:{:x}::/48", i + 1));
      for (int h = 0; h < 2; ++h) {
        int n = serial++;
        device(org, "lighthouse", n);
        std::string plc = fmt::format("plc_{:026d}", n);
        sql += fmt::format(
            "INSERT INTO edge_ports (host, port, org_id, kind) VALUES ('{0}', {1}, '{2}', "
            "'lighthouse');"
            "INSERT INTO edge_placements (id, org_id, host_id, kind, name, port, v6_addr, image, "
            "device_id, live_since) VALUES ('{3}', '{2}', '{0}', 'lighthouse', 'lh-{4}', {1}, "
            "'fd00::{4:x}', '{5}', '{6}', now());",
            hosts[h], 2000 + i, org, plc, n, kImage, DevID(n));
      }
      // The relay host carries the first 150 orgs' enrolled relays: the
      // document benchmark's host.
      if (i < kDocPlacements) {
        int n = serial++;
        device(org, "relay", n);
        sql += fmt::format(
            "INSERT INTO org_settings (org_id, key, value) VALUES ('{2}', 'hosted_relay', 'true');"
            "INSERT INTO edge_ports (host, port, org_id, kind) VALUES ('{0}', {1}, '{2}', "
            "'relay');"
            "INSERT INTO edge_placements (id, org_id, host_id, kind, name, port, v6_addr, image, "
            "device_id, live_since) VALUES ('{3}', '{2}', '{0}', 'relay', 'relay-{4}', {1}, "
            "'fd00::{4:x}', '{5}', '{6}', now());",
            hosts[2], 2000 + i, org, fmt::format("plc_{:026d}", n), n, kImage, DevID(n));
      }
    }
    // Every placement running, as the steady state reports it.
    sql +=
        "UPDATE edge_hosts h SET instances = (SELECT coalesce(jsonb_agg(jsonb_build_object("
        "'placement', p.id, 'state', 'running')), '[]') FROM edge_placements p WHERE "
        "p.host_id = h.device_id);";
    return core::bench::Sql(d.admin_url, sql);
  });
}

void BM_ReconcileSteady(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  Context ctx = Context::Background();
  for (auto _ : state) {
    Reconciler r{.Core = e.core};
    auto out = r.Reconcile(ctx);
    if (!out.err) return state.SkipWithError(out.err.error().text().c_str());
    if (!out.answer || !out.answer->placed.empty() || !out.answer->removed.empty() ||
        !out.answer->live.empty())
      return state.SkipWithError("the pass wasn't steady");
  }
  state.counters["orgs"] = kOrgs;
}
BENCHMARK(BM_ReconcileSteady)->Unit(benchmark::kMillisecond);

// The bare walk: the directory, then each org's row in its own transaction.
void BM_BareOrgWalk(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  for (auto _ : state)
    if (Status st = core::bench::WalkOrgs(e.core); !st)
      return state.SkipWithError(st.error().text().c_str());
  state.counters["orgs"] = kOrgs;
}
BENCHMARK(BM_BareOrgWalk)->Unit(benchmark::kMillisecond);

// The host's device row, read once.
Result<store::db::Device> DocHost(Env& e) {
  store::db::Device d;
  KORVEL_TRY(e.core.DB->InOrg(Context::Background(), "org_bop", [&](store::Tx& tx) -> Status {
    d = KORVEL_TRY(store::db::GetDevice(Context::Background(), tx,
                                        {.org_id = tx.Org(), .id = NamedDevice(e.doc_host)}));
    return Ok();
  }));
  return d;
}

void BM_PlacementDoc(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  Result<store::db::Device> host = DocHost(e);
  if (!host) return state.SkipWithError(host.error().text().c_str());
  Context ctx = Context::Background();
  const std::vector<std::string> caps{"edge.restart.v1"};
  size_t bytes = 0;
  for (auto _ : state) {
    Status st = e.core.DB->Snapshot(ctx, "org_bop", [&](store::Tx& tx) -> Status {
      Bytes doc = KORVEL_TRY(core::renderPlacementDoc(e.core, ctx, tx, caps, *host));
      bytes = doc.size();
      return Ok();
    });
    if (!st) return state.SkipWithError(st.error().text().c_str());
  }
  state.counters["placements"] = kDocPlacements;
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PlacementDoc)->Unit(benchmark::kMicrosecond);

// The bare read of the same rows in the same transaction.
void BM_BarePlacementRead(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  Context ctx = Context::Background();
  size_t rows = 0;
  for (auto _ : state) {
    Status st = e.core.DB->Snapshot(ctx, "org_bop", [&](store::Tx& tx) -> Status {
      rows = KORVEL_TRY(store::db::ListHostPlacements(ctx, tx, e.doc_host)).size();
      return Ok();
    });
    if (!st) return state.SkipWithError(st.error().text().c_str());
  }
  if (rows != kDocPlacements) state.SkipWithError("not the host's placements");
}
BENCHMARK(BM_BarePlacementRead)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace korvel::edge::placement
