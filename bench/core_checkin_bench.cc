// What the identity notes add to every check-in: for a gateway at a site
// with an active egress row, holding 50 certificates (1 live, 49
// superseded), one org
// transaction of NoteCheckinIdentity (same hostname as stored),
// NoteBlockedCert (reporting its live certificate, so every superseded PEM
// is fingerprinted) and RecordGatewaySeenFrom (same address), next to an org
// transaction of the bare CountIdentityCheckin upsert. Needs KORVEL_TEST_PG.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "base/ip.h"
#include "core/core.h"
#include "core/egress/egress_gate.h"
#include "core/fleet/certblock.h"
#include "core/netpolicy/identity.h"
#include "core_bench_db.h"
#include "store/db/devices.h"
#include "store/db/identity.h"
#include "store/db/pki.h"
#include "store/store.h"

namespace korvel::core {
namespace {

namespace db = store::db;
// Rows of issued_certs seeded for the one gateway: generate_series(0, kCerts - 1) gives i = 0 to
// 49, where i = 0 is the live one and the other 49 are superseded.
constexpr int kCerts = 50;

struct Env {
  Core core;
  std::string org = "org_checkin";
  std::string id = "dev_00000000000000000000000001";
  db::Device gateway;
  // Worked out in Seed from the live row's PEM, not read from the fp column, which holds only the
  // padded hex of i there.
  std::string live_fp;
  // Seed writes this same value to the device's seen_from, so RecordGatewaySeenFrom is always
  // given the address the row started with.
  IPAddr seen = *IPAddr::Parse("198.51.100.7");
  std::string error;
};

// Inserts through the admin login, then reads back through the core's own store what the timed
// loops need. Each certificate starts i days ago and runs 30 days, so i = 49 ended 19 days ago
// while i = 0 ends in 30. The md5 of i makes every PEM differ, at 20 + 20 * 32 + 18 = 678 bytes.
Status Seed(Env& e, const std::string& admin_url) {
  // PEM-sized texts: a certificate's PEM is about 700 bytes.
  std::string sql =
      bench::ActiveOrgSQL(e.org, "checkin", "fd00:c1::/48") +
      fmt::format(
          "INSERT INTO cas (id, org_id, ca_sha, networks, not_before, not_after, pem, state, "
          "signer_key_ref) VALUES ('ca_checkin', '{0}', repeat('a', 64), '{{fd00:c1::/48}}', "
          "now(), "
          "now() + interval '1 day', 'pem', 'active', 'ref');"
          "INSERT INTO sites (org_id, id, slug, lan_cidrs) VALUES ('{0}', 'site_hq', 'hq', '{{}}');"
          "INSERT INTO egress_rows (org_id, name, status, cidrs, anchor_sites, device_scope) "
          "VALUES "
          "('{0}', 'out', 'active', ARRAY['192.0.2.0/24'::cidr], ARRAY['site_hq'], '{{}}');"
          "INSERT INTO identity_keys (kid, alg, pub) VALUES ('k' || repeat('a', 26), 'ed25519', "
          "'\\x01');"
          "INSERT INTO devices (id, org_id, kid, kind, name, status, v6_addr, host_pub, groups, "
          "site_id, agent, edge_live_since, seen_from, seen_from_at) VALUES ('{1}', '{0}', "
          "'k' || repeat('a', 26), 'gateway', 'gw', 'active', 'fd00:c1::20', '\\x01', "
          "ARRAY['gateway'], 'site_hq', '{{\"hostname\":\"gw-hq\"}}', now(), '{2}', now());"
          "INSERT INTO issued_certs (fp, org_id, ca_id, device_id, subject_kind, host_pub, "
          "networks, "
          "groups, not_before, not_after, issuance_path, state, pem) SELECT lpad(to_hex(i), 64, "
          "'0'), '{0}', 'ca_checkin', '{1}', 'endpoint', '\\x01', ARRAY['fd00:c1::20/48'::inet], "
          "ARRAY['gateway'], now() - i * interval '1 day', now() - i * interval '1 day' + interval "
          "'30 days', 'renewal', CASE WHEN i = 0 THEN 'live' ELSE 'superseded' END, "
          "'-----BEGIN CERT-----' || repeat(md5(i::text), 20) || '-----END CERT-----' "
          "FROM generate_series(0, {3}) i;",
          e.org, e.id, e.seen.String(), kCerts - 1);
  KORVEL_TRY(bench::Sql(admin_url, sql));
  return e.core.DB->InOrg(Context::Background(), e.org, [&](store::Tx& tx) -> Status {
    const Context& ctx = Context::Background();
    // Read once here, so the loops pass a loaded row and don't time its lookup.
    e.gateway =
        KORVEL_TRY(db::GetDevice(ctx, tx, {.org_id = tx.Org(), .id = korvel::NamedDevice(e.id)}));
    auto live =
        KORVEL_TRY(db::GetLatestCertForDevice(ctx, tx, {.org_id = tx.Org(), .device_id = e.id}));
    // Must use the same function that BM_CheckinNotes hands to NoteBlockedCert, or the reported
    // fingerprint would match none of the seeded PEMs.
    e.live_fp = ContentFPOfPEM(live.pem);
    return Ok();
  });
}

// Both benchmarks must come through here: SharedEnv keeps its static per template instantiation,
// and a lambda written at a second call site has its own type, so it would build and seed a second
// database.
Env& Shared() {
  return bench::SharedEnv<Env>(
      [](Env& e, const store::testing::TestDatabase& d) { return Seed(e, d.admin_url); });
}

void BM_CheckinNotes(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  const Context& ctx = Context::Background();
  for (auto _ : state) {
    Status st = e.core.DB->InOrg(ctx, e.org, [&](store::Tx& tx) -> Status {
      // One clock reading per transaction, shared by both notes that take a time.
      Time now = Clock(e.core);
      // The hostname has to equal the one in the agent JSON that Seed stores; another value would
      // measure a changed hostname instead.
      KORVEL_TRY(NoteCheckinIdentity(ctx, tx, "gw-hq", now, e.gateway));
      KORVEL_TRY(NoteBlockedCert(ctx, tx, e.live_fp, ContentFPOfPEM, now, e.gateway));
      return RecordGatewaySeenFrom(ctx, tx, e.seen, e.gateway);
    });
    if (!st) return state.SkipWithError(st.error().text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

// The baseline: same org, device and transaction wrapper as BM_CheckinNotes, so the difference
// between the two is the work beyond one counter upsert.
void BM_BareCheckinCount(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  const Context& ctx = Context::Background();
  for (auto _ : state) {
    Status st = e.core.DB->InOrg(ctx, e.org, [&](store::Tx& tx) -> Status {
      return db::CountIdentityCheckin(
          ctx, tx, {.org_id = tx.Org(), .device_id = e.id, .hour = IdentityHour(Clock(e.core))});
    });
    if (!st) return state.SkipWithError(st.error().text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

// Real time, because the database server does much of the work in its own process, which this
// thread's CPU time would leave out.
BENCHMARK(BM_CheckinNotes)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareCheckinCount)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace korvel::core
