// What the membership guard costs every enrolment: MembershipAtEnrol for a
// Tech's join code with three tags, in an org of 5,000 devices, 300 rules,
// 50 grants, 20 egress rows and 5,000 live certificates, in its own org
// transaction, next to an org transaction of one bare ListDevices of that
// org. Needs KORVEL_TEST_PG.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/ids.h"
#include "base/join_code_kind.h"
#include "base/test_ids.h"
#include "base/verb_role.h"
#include "core/core.h"
#include "core/netpolicy/membership.h"
#include "core_bench_db.h"
#include "store/db/devices.h"
#include "store/db/models_orgs.h"
#include "store/store.h"

namespace korvel::core {
namespace {

namespace db = store::db;
// This also sets the number of identity keys and of live certificates, one of each per device.
constexpr int kDevices = 5000;
constexpr int kRules = 300;
constexpr int kGrants = 50;
constexpr int kEgress = 20;

// Seed fills in code, which is held only here and not written to the database. Each benchmark
// reads error before it touches the core.
struct Env {
  Core core;
  std::string org = "org_bench";
  db::JoinCode code;
  // The enrolling device: no row has it.
  DeviceID fresh = DeviceID::Parse("dev_" + std::string(26, 'N')).value();
  std::string error;
};

// Tags tag-000 to tag-099: every device carries two, every rule names one,
// every grant serves two of tag-050 to tag-099 and every egress row is
// scoped to one of tag-001 to tag-020. The code's tags are named by rules
// only, so a Tech may set them and the guard answers alert lines.
Status Seed(Env& e, const std::string& admin_url) {
  // The rows are built from the series number i, so they are the same on every run. Device 1 gets
  // the key 'k', 25 times 'a', then 'b', the address fd00:1::101 (1 + 256 in hex) and the tags
  // tag-001 and tag-008; device 95 wraps round to tag-095 and tag-002. Each tag thus sits on 100
  // devices. A certificate repeats its device's address and first tag only. Grant 1 serves tag-051
  // and tag-076. Doubled braces are fmt's escape for a single brace, so '{{}}' reaches Postgres as
  // an empty array.
  std::string sql =
      bench::ActiveOrgSQL(e.org, "bench", "fd00:1::/48") +
      fmt::format(
          "INSERT INTO net_zones (org_id, name, takes_profiles, ping, techs_only, shareable, "
          "colour) "
          "VALUES ('{0}', 'user', false, true, false, false, 'zone.user'),"
          "('{0}', 'resource-internal', true, true, false, false, 'zone.resourceInternal');"
          "INSERT INTO groups (org_id, name, techs_may_apply, created_by) "
          "SELECT '{0}', 'tag-' || lpad(i::text, 3, '0'), true, 'operator:local' "
          "FROM generate_series(0, 99) i;"
          "INSERT INTO cas (id, org_id, ca_sha, networks, not_before, not_after, pem, state, "
          "signer_key_ref) VALUES ('ca_bench', '{0}', repeat('a', 64), '{{fd00:1::/48}}', now(), "
          "now() + interval '1 day', 'pem', 'active', 'ref');"
          "INSERT INTO identity_keys (kid, alg, pub) "
          "SELECT 'k' || translate(lpad(i::text, 26, '0'), '0123456789', 'abcdefghij'), 'ed25519', "
          "'\\x01' FROM generate_series(1, {1}) i;"
          "INSERT INTO devices (id, org_id, kid, kind, name, status, v6_addr, host_pub, zone, "
          "groups) "
          "SELECT 'dev_' || lpad(i::text, 26, '0'), '{0}', "
          "'k' || translate(lpad(i::text, 26, '0'), '0123456789', 'abcdefghij'), 'endpoint', "
          "'host-' || i, 'active', ('fd00:1::' || to_hex(i + 256))::inet, '\\x01', 'user', "
          "ARRAY['tag-' || lpad((i % 100)::text, 3, '0'), 'tag-' || lpad(((i + 7) % 100)::text, 3, "
          "'0')] FROM generate_series(1, {1}) i;"
          "INSERT INTO issued_certs (fp, org_id, ca_id, device_id, subject_kind, host_pub, "
          "networks, "
          "groups, not_before, not_after, issuance_path, state, pem) "
          "SELECT lpad(to_hex(i), 64, '0'), '{0}', 'ca_bench', 'dev_' || lpad(i::text, 26, '0'), "
          "'endpoint', '\\x01', "
          "ARRAY[('fd00:1::' || to_hex(i + 256))::inet], ARRAY['tag-' || lpad((i % 100)::text, 3, "
          "'0')], now(), now() + interval '1 day', 'enrol', 'live', 'pem' "
          "FROM generate_series(1, {1}) i;"
          "INSERT INTO firewall_rules (org_id, id, direction, ports, proto, from_groups, source) "
          "SELECT '{0}', 'rule_' || i, 'inbound', 'any', 'any', "
          "ARRAY['tag-' || lpad((i % 100)::text, 3, '0')], 'admin' FROM generate_series(1, {2}) i;"
          "INSERT INTO grants (id, org_id, grantor_org, grantee_org, resources, grantee_groups, "
          "not_after, seq, state, offer, my_role, use_groups) "
          "SELECT 'grt_' || i, '{0}', '{0}', 'org_partner', "
          "json_build_object('groups', ARRAY['tag-0' || (50 + i % 50), "
          "'tag-0' || (50 + (i + 25) % 50)])::jsonb, '{{}}', now() + interval '1 day', "
          "1, 'active', '\\x00', 'grantor', '{{}}' FROM generate_series(1, {3}) i;"
          "INSERT INTO egress_rows (org_id, name, status, device_scope) "
          "SELECT '{0}', 'egress-' || i, 'active', json_build_object('ips', ARRAY[]::text[], "
          "'groups', ARRAY['tag-' || lpad((i % 100)::text, 3, '0')])::jsonb "
          "FROM generate_series(1, {4}) i;",
          e.org, kDevices, kRules, kGrants, kEgress);
  // A failed insert returns here, before the code is filled in.
  KORVEL_TRY(bench::Sql(admin_url, sql));
  // Each of the three tags is named by three rules, for example tag-027 by rules 27, 127 and 227,
  // so nine of the 300 rules concern this code. All three lie between tag-021 and tag-049, the
  // range that neither grants nor egress rows use. A changed tag must stay in that range to keep
  // the same case. The zone is one of the two seeded above.
  e.code = {.org_id = ParsedOrg(e.org),
            .kind = JoinCodeKind::kDevice,
            .created_by = "user:usr_tech",
            .groups = {"tag-027", "tag-033", "tag-042"},
            .zone = "user",
            .creator_role = VerbRole::kTech};
  return Ok();
}

// Both benchmarks go through this one environment, so they measure against the same seeded org.
Env& Shared() {
  return bench::SharedEnv<Env>(
      [](Env& e, const store::testing::TestDatabase& d) { return Seed(e, d.admin_url); });
}

void BM_MembershipAtEnrol(benchmark::State& state) {
  Env& e = Shared();
  // Without this check the loop would run against an org that may not have been seeded.
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  const Context& ctx = Context::Background();
  for (auto _ : state) {
    // The transaction is opened inside the timed loop, here and in the bare benchmark, so its cost
    // is in both figures and drops out when they are compared.
    Status st = e.core.DB->InOrg(ctx, e.org, [&](store::Tx& tx) -> Status {
      // Only a failure leaves the lambda, as the transaction's status; whatever the guard answers
      // on success is dropped.
      KORVEL_TRY(MembershipAtEnrol(ctx, tx, Clock(e.core), e.fresh, e.code));
      return Ok();
    });
    if (!st) return state.SkipWithError(st.error().text().c_str());
  }
  // One item is one guarded enrolment, so the items rate reads as enrolments per second.
  state.SetItemsProcessed(state.iterations());
}

// This is the floor for comparison: one read of all 5,000 device rows with no checks on them.
void BM_BareListDevices(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  const Context& ctx = Context::Background();
  for (auto _ : state) {
    Status st = e.core.DB->InOrg(ctx, e.org, [&](store::Tx& tx) -> Status {
      auto rows = db::ListDevices(ctx, tx, tx.Org());
      if (!rows) return Fail(rows.error());
      // Using the size keeps the compiler from treating the rows as unused.
      benchmark::DoNotOptimize(rows->size());
      return Ok();
    });
    if (!st) return state.SkipWithError(st.error().text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

// Wall time counts the wait for Postgres, which does its share of the work outside this process.
BENCHMARK(BM_MembershipAtEnrol)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareListDevices)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvel::core
