// What a doctor run and a convergence pass cost a large org: Doctor and
// TrackDrift on an org of 2,000 devices (seven document kinds each in
// doc_gens, a tenth of the compared pairs drifting, 200 TLS bundles, 20
// sites, 100 NAT resources), each next to the bare list reads it runs in
// the same transaction layout. Needs KORVEL_TEST_PG.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/test_ids.h"
#include "core/core.h"
#include "core/fleet/doctor.h"
#include "core/fleet/drift.h"
#include "core/org/settings.h"
#include "core/ports/testing/edge_plane.h"
#include "core/service/finding.h"
#include "core_bench_db.h"
#include "store/db/core.h"
#include "store/db/devices.h"
#include "store/db/grants.h"
#include "store/db/models_devices.h"
#include "store/db/names.h"
#include "store/db/orgs.h"
#include "store/db/pki.h"
#include "store/store.h"

namespace korvel::core {
namespace {

namespace db = store::db;
// Builds one org in Postgres through Seed, then times four loops over it: two call the core
// functions Doctor and TrackDrift, the other two issue just their reads. The benchmarks get the
// org from Shared and give up with its error text before timing starts if there is one. DriftReads
// is common to both baselines, so a change there moves both. The gap between a function's time and
// its baseline's is what the function costs beyond its queries.
constexpr int kDevices = 2000;
// Devices 1 to 200 get tls_serving, a bundle and a CSR from this one bound, so it must stay at or
// below kDevices; above it, bundle rows would name devices that Seed doesn't insert.
constexpr int kBundles = 200;
// Tied to kDevices: device i is a gateway when i % 100 is 0 and then belongs to site i / 100, so
// 2,000 devices reach exactly site_20. With more devices and the same kSites, gateways would name
// sites that aren't inserted. It is also the third octet of each site's slice, so it can't pass
// 255.
constexpr int kSites = 20;
// Mappings are dealt round the sites: number i goes to site i % 20 + 1 with last octet i / 20 + 1.
// For i = 47 that is site_8 and 10.50.8.3. The last octet grows by one per 20 mappings, so the
// addresses stay distinct and inside the site's slice.
constexpr int kNat = 100;

// What the benchmarks share. Seed fills the database for org and puts a hook into core; after that
// the loops only borrow it by reference.
struct Env {
  Core core;
  // Goes into the seeded rows as text and is also what the transactions open with, while Doctor
  // and TrackDrift take it parsed.
  std::string org = "org_bench";
  // Empty means the org is ready. Each benchmark tests it before its loop, so a failed setup shows
  // up as a skipped benchmark with this text and not as a timing.
  std::string error;
};

// 2,000 devices (ids "dev_" and the number in 26 digits) seen within the
// last minute; each has the six rendered kinds and "placement" in doc_gens
// and reports the sent fingerprint, except for every tenth compared pair
// (device i, kind k with (i + k) % 10 == 0, trust as kind 6), which
// reports another. Every hundredth device is a gateway of a site. Sites
// s1..s20 with a registered /24 NAT slice each, five NAT resources per
// site, a TLS bundle and CSR for each of the first 200 devices.
Status Seed(Env& e, const std::string& admin_url) {
  // The statements run in this order, with rows that others refer to first: keys and sites before
  // devices, devices before their documents and certificates. In the drift pattern a device has at
  // most one drifting kind: device 10 reports 'fp10-0x' where doc_gens has 'fp10-0', device 4
  // reports trust 2 and not 3, and device 3 matches throughout, since (3 + k) % 10 is 0 only for k
  // = 7. Doubled braces come out of fmt as single ones, so '{{}}' is an empty Postgres array.
  std::string sql =
      bench::ActiveOrgSQL(e.org, "bench", "fd00:1::/48") +
      fmt::format(
          "INSERT INTO trust_docs (org_id, epoch, envelope, controller_id, state) VALUES "
          "('{0}', 3, '\\x00', 'ctl_bench', 'current');"
          "INSERT INTO zones (org_id, zone, delegation_state) VALUES ('{0}', 'bench.example', "
          "'registered');"
          "INSERT INTO cas (id, org_id, ca_sha, networks, not_before, not_after, pem, state, "
          "signer_key_ref) VALUES ('ca_bench', '{0}', repeat('a', 64), '{{fd00:1::/48}}', now(), "
          "now() + interval '800 days', 'pem', 'active', 'ref');"
          "INSERT INTO identity_keys (kid, alg, pub) "
          "SELECT 'k' || translate(lpad(i::text, 26, '0'), '0123456789', 'abcdefghij'), 'ed25519', "
          "'\\x01' FROM generate_series(1, {1}) i;"
          "INSERT INTO sites (org_id, id, slug, lan_cidrs, nat_slice, lan_iface) "
          "SELECT '{0}', 'site_' || i, 's' || i, '{{}}', ('10.50.' || i || '.0/24')::cidr, 'eth1' "
          "FROM generate_series(1, {2}) i;"
          "INSERT INTO prefixes (org_id, prefix, purpose) "
          "SELECT '{0}', ('10.50.' || i || '.0/24')::cidr, 'site:site_' || i "
          "FROM generate_series(1, {2}) i;"
          "INSERT INTO nat_mappings (org_id, id, site_id, family, nat_ip, lan_ip) "
          "SELECT '{0}', 'nat_' || i, 'site_' || (i % {2} + 1), 'v4', "
          "('10.50.' || (i % {2} + 1) || '.' || (i / {2} + 1))::inet, '192.168.1.1' "
          "FROM generate_series(0, {3} - 1) i;"
          "INSERT INTO devices (id, org_id, kid, kind, name, status, v6_addr, host_pub, last_seen, "
          "have, tls_serving, site_id) "
          "SELECT 'dev_' || lpad(i::text, 26, '0'), '{0}', "
          "'k' || translate(lpad(i::text, 26, '0'), '0123456789', 'abcdefghij'), "
          "CASE WHEN i % 100 = 0 THEN 'gateway' ELSE 'endpoint' END, 'host-' || i, 'active', "
          "('fd00:1::' || to_hex(i + 256))::inet, '\\x01', now() - interval '30 seconds', "
          "jsonb_build_object('trust', CASE WHEN (i + 6) % 10 = 0 THEN 2 ELSE 3 END, "
          "'cert', 'fp' || i || '-0' || CASE WHEN i % 10 = 0 THEN 'x' ELSE '' END, "
          "'config', 'fp' || i || '-1' || CASE WHEN (i + 1) % 10 = 0 THEN 'x' ELSE '' END, "
          "'names', 'fp' || i || '-2' || CASE WHEN (i + 2) % 10 = 0 THEN 'x' ELSE '' END, "
          "'nft', 'fp' || i || '-3' || CASE WHEN (i + 3) % 10 = 0 THEN 'x' ELSE '' END, "
          "'splash-tls', 'fp' || i || '-4' || CASE WHEN (i + 4) % 10 = 0 THEN 'x' ELSE '' END, "
          "'tls', 'fp' || i || '-5' || CASE WHEN (i + 5) % 10 = 0 THEN 'x' ELSE '' END), "
          "i <= {4}, CASE WHEN i % 100 = 0 THEN 'site_' || (i / 100) END "
          "FROM generate_series(1, {1}) i;"
          "INSERT INTO doc_gens (org_id, device_id, kind, gen, fp, updated_at) "
          "SELECT '{0}', 'dev_' || lpad(i::text, 26, '0'), k.kind, 1, 'fp' || i || '-' || k.n, "
          "now() - "
          "interval '1 hour' "
          "FROM generate_series(1, {1}) i, (VALUES (0, 'cert'), (1, 'config'), (2, 'names'), "
          "(3, 'nft'), (4, 'splash-tls'), (5, 'tls'), (6, 'placement')) AS k(n, kind);"
          "INSERT INTO issued_certs (fp, org_id, ca_id, device_id, subject_kind, host_pub, "
          "networks, "
          "groups, not_before, not_after, issuance_path, state, pem) "
          "SELECT lpad(to_hex(i), 64, '0'), '{0}', 'ca_bench', 'dev_' || lpad(i::text, 26, '0'), "
          "'endpoint', '\\x01', "
          "'{{}}', '{{}}', now() - interval '1 day', now() + interval '29 days', 'enrol', 'live', "
          "'pem' FROM generate_series(1, {1}) i;"
          "INSERT INTO tls_bundles (org_id, fp, cert_pem, not_after, zone, device_id, label, "
          "spki_sha256) SELECT '{0}', 'tls' || i, 'pem', now() + interval '60 days', "
          "'bench.example', 'dev_' || lpad(i::text, 26, '0'), 'www', repeat('a', 64) FROM "
          "generate_series(1, {4}) i;"
          "INSERT INTO tls_csrs (org_id, device_id, zone, csr, spki_sha256) "
          "SELECT '{0}', 'dev_' || lpad(i::text, 26, '0'), 'bench.example', '\\x00', repeat('a', "
          "64) "
          "FROM generate_series(1, {4}) i;",
          e.org, kDevices, kSites, kNat, kBundles);
  // A failed insert returns from Seed here, before the hook is set.
  KORVEL_TRY(bench::Sql(admin_url, sql));
  // The relay findings aren't built here: the doctor needs a hook, and one
  // that finds nothing keeps the measurement to the doctor's own work.
  core::ports::testing::FakeEdge(e.core).RelayFindings =
      [](const Context&, store::Tx&,
         const std::vector<db::Device>&) -> Result<std::vector<Finding>> {
    return std::vector<Finding>{};
  };
  // Nothing is read back: the benchmarks go through core and the org id alone.
  return Ok();
}

// The one way to the seeded org. Seeding uses the admin connection, as it writes straight into the
// tables and not through an org transaction.
Env& Shared() {
  return bench::SharedEnv<Env>(
      [](Env& e, const store::testing::TestDatabase& d) { return Seed(e, d.admin_url); });
}

// Keeps a result alive for the optimizer by using its size, so a read whose rows nobody looks at
// still counts. It takes a const reference and so accepts the temporaries that KORVEL_TRY yields;
// single values without a size go to DoNotOptimize directly.
template <class T>
void Keep(const T& v) {
  benchmark::DoNotOptimize(v.size());
}

// The reads of the convergence report.
Status DriftReads(const Context& ctx, store::Tx& tx) {
  // Runs in the caller's transaction and opens none itself, which lets the TrackDrift baseline use
  // it alone and the Doctor baseline use it as the start of its third transaction. The first read
  // that fails ends the sequence with its error.
  Keep(KORVEL_TRY(db::ListDevices(ctx, tx, tx.Org())));
  Keep(KORVEL_TRY(db::ListDocGens(ctx, tx, tx.OrgText())));
  Keep(KORVEL_TRY(db::ListDeviceDrift(ctx, tx, tx.OrgText())));
  benchmark::DoNotOptimize(KORVEL_TRY(db::GetCurrentTrustSince(ctx, tx, tx.OrgText())));
  Keep(KORVEL_TRY(Settings(ctx, tx)));
  return Ok();
}

void BM_Doctor(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  const Context& ctx = Context::Background();
  // Parsed once outside the loop, so the conversion isn't part of the measured time.
  const OrgID org = ParsedOrg(e.org);
  for (auto _ : state) {
    auto r = Doctor(e.core, ctx, org);
    if (!r) return state.SkipWithError(r.error().text().c_str());
    Keep(*r);
  }
  state.SetItemsProcessed(state.iterations());
}

// The list reads Doctor runs, in its layout: two transactions of one
// device list each, then one with the rest.
void BM_DoctorBareReads(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  const Context& ctx = Context::Background();
  // Taken once, so all rounds ask for the same time windows. It is cut to microseconds, the
  // resolution of Postgres timestamps.
  const auto now =
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  auto devices = [&](store::Tx& tx) -> Status {
    Keep(KORVEL_TRY(db::ListDevices(ctx, tx, tx.Org())));
    return Ok();
  };
  for (auto _ : state) {
    // Each transaction starts only if the one before succeeded, so st holds the first failure when
    // it is tested after the third.
    Status st = e.core.DB->InOrg(ctx, e.org, devices);
    if (st) st = e.core.DB->InOrg(ctx, e.org, devices);
    if (st)
      st = e.core.DB->InOrg(ctx, e.org, [&](store::Tx& tx) -> Status {
        const std::string& org = tx.OrgText();
        KORVEL_TRY(DriftReads(ctx, tx));
        Keep(KORVEL_TRY(db::ListSites(ctx, tx, org)));
        Keep(KORVEL_TRY(db::ListPrefixes(ctx, tx, org)));
        Keep(KORVEL_TRY(db::ListNatMappings(ctx, tx, org)));
        benchmark::DoNotOptimize(KORVEL_TRY(db::GetOrg(ctx, tx, tx.Org())));
        // The device list is read again on purpose of the layout: with the two transactions above,
        // the one inside DriftReads, this one and the one after GetZone, a round reads it five
        // times. Dropping a repeat would make the baseline cheaper than the layout it stands for.
        // Settings is likewise read twice.
        Keep(KORVEL_TRY(db::ListDevices(ctx, tx, tx.Org())));
        Keep(KORVEL_TRY(db::CertWatchRows(ctx, tx, org)));
        Keep(KORVEL_TRY(db::ListCAs(ctx, tx, org)));
        // The window ends 21 days ahead, while the seeded bundles run for 60 days from seeding.
        Keep(KORVEL_TRY(db::TLSCertsExpiring(ctx, tx,
                                             {.org_id = tx.Org(),
                                              .not_after = now + std::chrono::hours(24 * 21),
                                              .last_seen = now - std::chrono::hours(24)})));
        Keep(KORVEL_TRY(
            db::CountSignerRefusals(ctx, tx, {.org_id = org, .ts = now - std::chrono::hours(24)})));
        benchmark::DoNotOptimize(KORVEL_TRY(db::GetZone(ctx, tx, tx.Org())));
        Keep(KORVEL_TRY(db::ListDevices(ctx, tx, tx.Org())));
        Keep(KORVEL_TRY(db::ListTLSCSRs(ctx, tx, tx.Org())));
        Keep(KORVEL_TRY(db::LatestTLSBundles(ctx, tx, tx.Org())));
        Keep(KORVEL_TRY(Settings(ctx, tx)));
        Keep(KORVEL_TRY(db::ListLiveGrants(ctx, tx, {.org_id = tx.Org(), .not_after = now})));
        return Ok();
      });
    if (!st) return state.SkipWithError(st.error().text().c_str());
  }
  // One item is one full round of three transactions, so the item rate compares directly with
  // BM_Doctor's.
  state.SetItemsProcessed(state.iterations());
}

void BM_TrackDrift(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  const Context& ctx = Context::Background();
  const OrgID org = ParsedOrg(e.org);
  for (auto _ : state) {
    auto r = TrackDrift(e.core, ctx, org);
    if (!r) return state.SkipWithError(r.error().text().c_str());
    // The report is a struct, not a list, so its straggler count is kept in place of a size of its
    // own.
    benchmark::DoNotOptimize(r->stragglers.size());
  }
  state.SetItemsProcessed(state.iterations());
}

// A single transaction with the five drift reads and no evaluation of them.
void BM_TrackDriftBareReads(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  const Context& ctx = Context::Background();
  for (auto _ : state) {
    Status st = e.core.DB->InOrg(ctx, e.org, [&](store::Tx& tx) { return DriftReads(ctx, tx); });
    if (!st) return state.SkipWithError(st.error().text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

// Wall time is used because the thread mostly waits for Postgres, and CPU time would leave that
// wait out.
BENCHMARK(BM_Doctor)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DoctorBareReads)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrackDrift)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrackDriftBareReads)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvel::core
