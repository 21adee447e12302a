// What the prefix check costs an egress write: checkEgressCIDRs for one new
// prefix in an org whose live rows hold 31 prefixes and which has 50 sites
// (a LAN and a NAT slice each), two hosted instances and two site relays,
// in an org transaction that first reads the rows and the org row as the
// writers do; next to the bare prefix rules (ValidateCIDRs) on the same
// prefix against the same 31 existing prefixes and infrastructure
// addresses, in memory. Needs KORVEL_TEST_PG.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

#include "base/ids.h"
#include "core/core.h"
#include "core/netpolicy/egress_catalog.h"
#include "core/ports/edge_plane.h"
#include "core/ports/testing/edge_plane.h"
#include "core_bench_db.h"
#include "policy/egress/rules.h"
#include "render/profile/v0compat.h"
#include "store/db/core.h"
#include "store/db/orgs.h"
#include "store/store.h"

namespace korvel::core {
namespace {

namespace db = store::db;
constexpr int kLive = 31;
constexpr int kSites = 50;

struct Env {
  Core core;
  std::string org = "org_bench";
  std::vector<std::string> cidrs{"52.200.0.0/24"};
  std::vector<std::string> infra;
  std::vector<policy::egress::Existing> existing;
  policy::egress::Policy rules;
  std::string error;
};

// Three live rows (declared, arming, active) hold 52.100.<i>.0/24 for i
// below 31, and a retired row holds more that the check skips.
Status Seed(Env& e, const std::string& admin_url) {
  std::string sql =
      bench::ActiveOrgSQL(e.org, "bench", "fd00:1::/48", "10.9.0.0/24") +
      fmt::format(
          "INSERT INTO sites (org_id, id, slug, lan_cidrs, nat_slice) "
          "SELECT '{0}', 'site_' || i, 'site-' || i, ARRAY[('10.' || (100 + i) || "
          "'.0.0/16')::cidr], "
          "('100.100.' || i || '.0/24')::cidr FROM generate_series(1, {2}) i;"
          "INSERT INTO egress_rows (org_id, name, status, cidrs, anchor_sites) "
          "SELECT '{0}', 'row-' || s, s, "
          "(SELECT array_agg(('52.100.' || i || '.0/24')::cidr ORDER BY i) "
          " FROM generate_series(0, {1} - 1) i WHERE i % 3 = n), ARRAY['site_1'] "
          "FROM (VALUES (0, 'declared'), (1, 'arming'), (2, 'active')) v(n, s);"
          "INSERT INTO egress_rows (org_id, name, status, cidrs) VALUES ('{0}', 'row-old', "
          "'retired', ARRAY['52.101.0.0/24'::cidr, '52.101.1.0/24'::cidr]);",
          e.org, kLive, kSites);
  KORVEL_TRY(bench::Sql(admin_url, sql));

  std::map<std::string, PlacedInstance> placed;
  for (int i = 0; i < 2; ++i)
    placed[fmt::format("dev_edge{}", i)] = {
        .Port = 4242 + i,
        .Host = {.PublicV4 = fmt::format("52.30.0.{}", i + 1), .PublicV6 = "2600::1"}};
  std::map<std::string, SiteRelay> relays;
  for (int i = 0; i < 2; ++i)
    relays[fmt::format("dev_relay{}", i)] = {.PublicAddr = fmt::format("52.31.0.{}:4243", i + 1)};
  core::ports::testing::FakeEdge(e.core).PlacedInstances =
      [placed](const Context&, store::Tx&,
               const OrgID&) -> Result<std::map<std::string, PlacedInstance>> { return placed; };
  core::ports::testing::FakeEdge(e.core).SiteRelays =
      [relays](const Context&, store::Tx&,
               const OrgID&) -> Result<std::map<std::string, SiteRelay>> { return relays; };
  for (const auto& [id, p] : placed)
    for (std::string& u : p.Host.Underlay(p.Port)) e.infra.push_back(u);
  for (const auto& [id, r] : relays) e.infra.push_back(r.PublicAddr);
  for (int i = 0; i < kLive; ++i)
    e.existing.push_back({.Label = fmt::format("egress row row-{}", i % 3),
                          .CIDR = fmt::format("52.100.{}.0/24", i)});
  e.rules.Profile = KORVEL_TRY(render::profile::V0Compat());
  return Ok();
}

Env& Shared() {
  return bench::SharedEnv<Env>(
      [](Env& e, const store::testing::TestDatabase& d) { return Seed(e, d.admin_url); });
}

void BM_CheckEgressCIDRs(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  const Context& ctx = Context::Background();
  for (auto _ : state) {
    Status st = e.core.DB->InOrg(ctx, e.org, [&](store::Tx& tx) -> Status {
      auto rows = KORVEL_TRY(db::ListEgressRows(ctx, tx, tx.OrgText()));
      auto org = KORVEL_TRY(db::GetOrg(ctx, tx, tx.Org()));
      return checkEgressCIDRs(e.core, ctx, tx, e.cidrs, rows, org, "row-new");
    });
    if (!st) return state.SkipWithError(st.error().text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BareValidateCIDRs(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  for (auto _ : state) {
    std::vector<std::string> problems = e.rules.ValidateCIDRs(e.cidrs, e.infra, 0, e.existing);
    if (!problems.empty()) return state.SkipWithError(problems.front().c_str());
    benchmark::DoNotOptimize(problems);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_CheckEgressCIDRs)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareValidateCIDRs)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace korvel::core
