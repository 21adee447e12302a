// What an org's purge costs: PurgeOrg of an org with 1,000 devices, each
// with an address lease, a TLS certificate and its request, without and
// with a TLS revocation hook (which answers at once, so the figure is the
// purge's own per-device work), next to bare deletes of the same rows of a
// like org in the same iteration. Needs KORVEL_TEST_PG.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/ids.h"
#include "base/test_ids.h"
#include "core/core.h"
#include "core/org/orgpurge.h"
#include "core/ports/testing/integrations.h"
#include "core_bench_db.h"
#include "store/conn.h"
#include "store/db/purge.h"
#include "store/store.h"
#include "store/testing/fixture.h"

namespace korvel::core {
namespace {

constexpr int kDevices = 1000;
constexpr std::string_view kRowTables[] = {"tls_bundles", "tls_csrs", "addr_leases", "devices"};

struct Env {
  Core core;
  std::unique_ptr<store::Conn> admin;
  int orgs = 0;
  std::string error;
};

Env& Shared() {
  return bench::SharedEnv<Env>([](Env& e, const store::testing::TestDatabase& d) -> Status {
    e.admin = KORVEL_TRY(store::Conn::Connect(Context::Background(), d.admin_url));
    return Ok();
  });
}

// A leaving org past its window, with its devices and their rows.
Result<std::string> SeedOrg(Env& e) {
  int n = ++e.orgs;
  std::string org = fmt::format("org_purge{}", n);
  std::string sql = fmt::format(
      "INSERT INTO org_handles (org_id, handle) VALUES ('{0}', 'p{1}');"
      "INSERT INTO orgs (id, handle, display_name, v6_prefix, status) VALUES ('{0}', 'p{1}', "
      "'Purge {1}', 'fd00:{1:x}::/48', 'leaving');"
      "INSERT INTO generations (org_id) VALUES ('{0}');"
      "INSERT INTO org_deletions (id, org_id, class, started_by, prev_status, state, started_at, "
      "purge_after) VALUES ('odl_{0}', '{0}', 'operator', 'operator:local', 'active', 'leaving', "
      "now() - interval '15 days', now() - interval '1 day');"
      "CREATE TEMP TABLE seed AS SELECT i, "
      "  'k' || substr(translate(md5('{0}/' || i), '0189', 'wxyz'), 1, 26) AS kid, "
      "  'dev_' || upper(substr(md5('{0}-' || i), 1, 26)) AS dev, "
      "  md5('{0}+' || i) || md5('{0}*' || i) AS fp "
      "FROM generate_series(1, {2}) AS i;"
      "INSERT INTO identity_keys (kid, alg, pub) SELECT kid, 'ed25519', '\\x01' FROM seed;"
      "INSERT INTO devices (id, org_id, kid, kind, name, status, v6_addr, host_pub) SELECT dev, "
      "  '{0}', kid, 'endpoint', 'd' || i, 'active', ('fd00:{1:x}::' || to_hex(i))::inet, "
      "  '\\x01' FROM seed;"
      "INSERT INTO addr_leases (org_id, addr, purpose) SELECT '{0}', ('fd00:{1:x}::' || "
      "  to_hex(i))::inet, 'device' FROM seed;"
      "INSERT INTO tls_bundles (org_id, fp, cert_pem, not_after, zone, device_id, label, "
      "  spki_sha256) SELECT '{0}', fp, 'pem', now() + interval '30 days', 'p{1}.zone.test', "
      "  dev, 'www', fp FROM seed;"
      "INSERT INTO tls_csrs (org_id, device_id, zone, csr, spki_sha256) SELECT '{0}', dev, "
      "  'p{1}.zone.test', '\\x01', fp FROM seed;"
      "DROP TABLE seed",
      org, n, kDevices);
  KORVEL_TRY(e.admin->ExecSimple(Context::Background(), sql));
  return org;
}

// Deletes the seeded rows in one org transaction, one statement per table.
Status BareDeletes(Env& env, const std::string& org) {
  const Context ctx = Context::Background();
  return env.core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    for (std::string_view t : kRowTables)
      KORVEL_TRY(store::db::DeleteOrgTableRows(ctx, tx, t, org));
    return Ok();
  });
}

// Each iteration seeds two like orgs and, in alternating order, purges one
// and deletes the other's rows bare, so both see the same database. The
// iteration time is the purge's; bare_ms is the bare deletes' mean.
// Arg: 1 with the TLS revocation hook installed.
void BM_PurgeOrg(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Env& env = Shared();
  if (!env.error.empty()) return state.SkipWithError(env.error.c_str());
  core::ports::testing::FakeIntegrations(env.core).RevokeTLS = nullptr;
  if (state.range(0) != 0)
    core::ports::testing::FakeIntegrations(env.core).RevokeTLS =
        [](const Context&, std::string_view, std::string_view, bool) { return Ok(); };
  double bare = 0;
  int64_t i = 0;
  for (auto _ : state) {
    auto purged = SeedOrg(env);
    auto other = SeedOrg(env);
    if (!purged || !other)
      return state.SkipWithError((!purged ? purged : other).error().text().c_str());
    const OrgID purged_id = ParsedOrg(*purged);
    Clock::duration purge_took{}, bare_took{};
    for (int step = 0; step < 2; ++step) {
      Clock::time_point t0 = Clock::now();
      Status st;
      if ((step + i) % 2 == 0) {
        st = PurgeOrg(env.core, Context::Background(), purged_id).err;
        purge_took = Clock::now() - t0;
      } else {
        st = BareDeletes(env, *other);
        bare_took = Clock::now() - t0;
      }
      if (!st) return state.SkipWithError(st.error().text().c_str());
    }
    state.SetIterationTime(std::chrono::duration<double>(purge_took).count());
    bare += std::chrono::duration<double, std::milli>(bare_took).count();
    ++i;
  }
  state.counters["bare_ms"] = bare / static_cast<double>(i);
  state.SetItemsProcessed(state.iterations() * kDevices);
}
BENCHMARK(BM_PurgeOrg)
    ->ArgName("revoke")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(6)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace
}  // namespace korvel::core
