// One pass of the TLS issuer's loop without renewal checks (reconcileOrg)
// over an org of 1,000 TLS-serving devices whose certificates are all
// current, so nothing is ordered and nothing is sent: the org's reads, each
// request checked against its device's names, each latest certificate's
// names read. Next to it, in the same run, the bare reads of the same rows:
// ListTLSCSRs and LatestTLSBundles in one org transaction. Target: the pass
// at most 3x the bare reads. Needs KORVEL_TEST_PG.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "base/sha256.h"
#include "base/test_ids.h"
#include "core/core.h"
#include "core/docs/test_tls_cert.h"
#include "core/docs/tls.h"
#include "core/service/dns_config.h"
#include "core_bench_db.h"
#include "names/issuer.h"
#include "protocol/tls.h"
#include "store/db/names.h"
#include "store/store.h"

namespace korvel::names {
namespace {

namespace db = store::db;
constexpr int kDevices = 1000;
constexpr std::string_view kOrg = "org_bench";
constexpr std::string_view kZone = "bench.mesh.example";

// core stands before issuer because members are initialised in declaration order and issuer's
// initialiser reads core. Both benchmarks look at error first and skip when it holds text.
struct Env {
  core::Core core;
  TLSIssuer issuer{ACME{.Core = core}};
  std::string error;
};

Env& Shared() {
  return core::bench::SharedEnv<Env>([](Env& e, const store::testing::TestDatabase& d) -> Status {
    const Context ctx = Context::Background();
    e.core.DNS = std::make_shared<core::DNSConfig>();
    e.core.DNS->Suffix = "mesh.example";
    // A pass that did try to order would be sent to this machine itself, not to a public
    // certificate authority.
    e.issuer.ACME.Directory = "http://127.0.0.1:1/unused";
    // Ids come from the row number i. For i = 12 the device id is dev_ plus 24 zeros and 12, and
    // the kid is k plus 24 a's and bc, since translate maps 0 to a, 1 to b and 2 to c. The address
    // ends in i as hex, 3e8 for i = 1000. The org's statement comes first so that later rows can
    // name it.
    KORVEL_TRY(core::bench::Sql(
        d.admin_url,
        core::bench::ActiveOrgSQL(std::string(kOrg), "bench", "fd00:b::/48") +
            fmt::format("INSERT INTO zones (org_id, zone) VALUES ('{}', '{}');"
                        "INSERT INTO identity_keys (kid, alg, pub) SELECT 'k' || "
                        "translate(lpad(i::text, 26, '0'), '0123456789', 'abcdefghij'), "
                        "'ed25519', '\\x01' FROM generate_series(1, {}) i;"
                        "INSERT INTO devices (id, org_id, kid, kind, name, status, v6_addr, "
                        "host_pub, tls_serving) SELECT 'dev_' || lpad(i::text, 26, '0'), '{}', "
                        "'k' || translate(lpad(i::text, 26, '0'), '0123456789', 'abcdefghij'), "
                        "'endpoint', 'd' || i, 'active', ('fd00:b::' || "
                        "to_hex(i))::inet, '\\x01', true FROM generate_series(1, {}) i;",
                        kOrg, kZone, kDevices, kOrg, kDevices)));
    const protocol::TLSKey ca = *protocol::NewTLSKey();
    // The span counts from the moment of seeding, so the certificates don't go stale as the
    // benchmark ages.
    const Time end = korvel::Now() + std::chrono::hours(24 * 80);
    return e.core.DB->InOrg(ctx, kOrg, [&](store::Tx& tx) -> Status {
      for (int i = 1; i <= kDevices; ++i) {
        // The 26-digit padding and the count from 1 must match the SQL above, or the rows would
        // name devices that don't exist.
        const std::string dev = fmt::format("dev_{:026d}", i);
        const std::vector<std::string> names =
            core::tlsNames(ParsedOrg(kOrg), ParsedDevice(dev), kZone);
        // Each device gets its own key. The key's hash is stored with both the request and the
        // bundle, so the two rows agree on it.
        const protocol::TLSKey key = *protocol::NewTLSKey();
        const std::string spki = *protocol::SPKIHash(key.Public());
        Bytes csr = KORVEL_TRY(protocol::NewTLSCSR(key, names));
        KORVEL_TRY(db::UpsertTLSCSR(ctx, tx,
                                    {.org_id = tx.Org(),
                                     .device_id = dev,
                                     .zone = std::string(kZone),
                                     .csr = std::move(csr),
                                     .spki_sha256 = spki}));
        // The certificate carries the same key and names as the request, and the row's fp and
        // not_after come from this PEM and its end, so row and certificate can't disagree.
        const std::string pem = core::testing::CertPEM(key, ca, names, end);
        KORVEL_TRY(db::InsertTLSBundle(ctx, tx,
                                       {.org_id = tx.Org(),
                                        .device_id = dev,
                                        .zone = std::string(kZone),
                                        .label = protocol::TLSLabel(kOrg, dev, kZone),
                                        .fp = core::testing::Fingerprint(pem),
                                        .cert_pem = pem,
                                        .not_after = end,
                                        .spki_sha256 = spki,
                                        .order_url = "https://ca.example/order/1",
                                        .renewal = false}));
      }
      return Ok();
    });
  });
}

void BM_ReconcileOrgCurrent(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  const Context ctx = Context::Background();
  for (auto _ : state) {
    TLSPass p = e.issuer.reconcileOrg(ctx, kOrg, "", false, false, "system:tls-renew");
    if (!p.err) return state.SkipWithError(p.err.error().text().c_str());
    // An order would add work the target doesn't cover, so a single one voids the run instead of
    // quietly slowing the figure.
    if (!p.result.empty()) return state.SkipWithError("the pass ordered something");
  }
  // Counts devices rather than passes: ten iterations report 10,000 items.
  state.SetItemsProcessed(state.iterations() * kDevices);
}

void BM_BareTLSReads(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  const Context ctx = Context::Background();
  for (auto _ : state) {
    size_t rows = 0;
    Status st = e.core.DB->InOrg(ctx, kOrg, [&](store::Tx& tx) -> Status {
      rows += KORVEL_TRY(db::ListTLSCSRs(ctx, tx, tx.Org())).size();
      rows += KORVEL_TRY(db::LatestTLSBundles(ctx, tx, tx.Org())).size();
      return Ok();
    });
    if (!st) return state.SkipWithError(st.error().text().c_str());
    benchmark::DoNotOptimize(rows);
  }
  // Devices again, not rows, so this rate can be set directly against the other benchmark's.
  state.SetItemsProcessed(state.iterations() * kDevices);
}

// Wall-clock time matters here: the thread waits for PostgreSQL, and CPU time would leave that
// out.
BENCHMARK(BM_ReconcileOrgCurrent)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareTLSReads)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace korvel::names
