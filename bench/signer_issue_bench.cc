// One device certificate through IssueCert, in process, on the envelope
// backend (swtpm) and PostgreSQL, next to the bare certificate signature
// with an Ed25519 key held in memory. IssueCert re-reads the org's rows in
// one transaction, runs the decision, checks the CA against its key record,
// signs through the TPM-sealed KEK (the deletion freeze read first), stores
// the staged row and writes the audit row: the gap is what the signer's
// distrust and custody cost per certificate. Needs swtpm and KORVEL_TEST_PG.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/encoding.h"
#include "base/random.h"
#include "crypto/key.h"
#include "dadaze/cert/cert.h"
#include "signer/custody/records.h"
#include "signer/envelope/envelope.h"
#include "signer/escrow/file_escrow.h"
#include "signer/issue/create_ca.h"
#include "signer/issue/issue_cert.h"
#include "signer/tpm/testing/pcr.h"
#include "signer_setup.h"
#include "store/conn.h"
#include "store/store.h"
#include "store/testing/fixture.h"

namespace korvel::signer {
namespace {

using bench::Die;

namespace cert = dadaze::cert;

constexpr std::string_view kOrg = "org_bench";
constexpr std::string_view kDevice = "dev_00000000000000000000000001";

// State shared by the whole run. `records` is built on the raw pointer `db.get()`, so `db` has to
// stay alive as long as anything reads or writes key records; keeping both here ensures that.
struct Setup {
  bench::Custody custody;
  std::shared_ptr<store::Store> db;
  std::shared_ptr<StoreRecords> records;
  Service svc;
  // Drawn once per Setup, because the same 32 bytes go into the seeded device row as `host_pub`
  // and into each request.
  Bytes host = RandomBytes(32);
};

// Built on the first call and never deleted, so no destructor runs at exit. The order matters:
// rows are seeded first, the store and records must exist before the custody that takes them, and
// the service needs its backend and a successful Start before CreateCA. Each result is
// dereferenced right after its check, which relies on Die not returning.
Setup& Shared() {
  static Setup* s = [] {
    auto* s = new Setup;
    Context ctx = Context::Background();
    if (store::testing::ServerUrl().empty()) Die("setup", NewError("KORVEL_TEST_PG is not set"));
    auto tdb = store::testing::NewDatabase();
    if (!tdb) Die("database", tdb.error());
    auto admin = store::Conn::Connect(ctx, tdb->admin_url);
    if (!admin) Die("admin", admin.error());
    // One format string fills several statements, so arguments are numbered: {0} is the org, {1}
    // the device, {2} the host key in hex. Doubled braces survive as single ones, giving the
    // PostgreSQL array literal '{eng}', and '\\x' before 64 hex digits makes a bytea literal of 32
    // bytes.
    Status seeded = (*admin)->ExecSimple(
        ctx,
        fmt::format("INSERT INTO org_handles (org_id, handle) VALUES ('{0}', 'bench');"
                    "INSERT INTO orgs (id, handle, display_name, v6_prefix) VALUES "
                    "('{0}', 'bench', 'Bench', 'fd00:b::/48');"
                    "INSERT INTO generations (org_id) VALUES ('{0}');"
                    "INSERT INTO identity_keys (kid, alg, pub) VALUES "
                    "('kaaaaaaaaaaaaaaaaaaaaaaaaaa', 'ed25519', '\\x01');"
                    "INSERT INTO devices (id, org_id, kid, kind, name, status, v6_addr, host_pub, "
                    "last_seen, groups) VALUES ('{1}', '{0}', 'kaaaaaaaaaaaaaaaaaaaaaaaaaa', "
                    "'endpoint', 'laptop', 'active', 'fd00:b::10', '\\x{2}', now(), '{{eng}}')",
                    kOrg, kDevice, HexEncode(s->host)));
    if (!seeded) Die("seed", seeded.error());

    // The service connects through the signer URL, while seeding goes through the admin
    // connection.
    auto st = store::Store::Open(ctx, tdb->signer_url);
    if (!st) Die("store", st.error());
    s->db = std::make_shared<store::Store>(std::move(*st));
    s->records = std::make_shared<StoreRecords>(s->db.get());

    s->custody = bench::MakeCustody("korvel-issue-bench-", s->records);
    // The setup lives for the whole run; the swtpm must not outlive it.
    std::atexit([] { Shared().custody.tpm.reset(); });
    auto env = s->custody.env;

    s->svc.DB = s->db;
    s->svc.Backend = env;
    s->svc.Sealer = env;
    s->svc.Records = s->records;
    if (Status started = s->svc.Start(ctx); !started) Die("start", started.error());
    auto ca = CreateCA(s->svc, ctx, {.org = OrgID::Parse(kOrg)});
    if (!ca) Die("CreateCA", ca.error());
    // The active CA row is inserted here from what CreateCA returned. `signer_key_ref` ties the
    // row to the key just made, and the network equals the org's own `v6_prefix`.
    Status stored = (*admin)->ExecSimple(
        ctx, fmt::format("INSERT INTO cas (id, org_id, ca_sha, networks, not_before, not_after, "
                         "pem, state, signer_key_ref) VALUES ('ca_bench', '{}', '{}', "
                         "ARRAY['fd00:b::/48']::cidr[], '{}', '{}', '{}', 'active', '{}')",
                         kOrg, ca->ca_sha, FormatRFC3339(ca->not_before),
                         FormatRFC3339(ca->not_after), ca->pem, ca->key_ref));
    if (!stored) Die("CA row", stored.error());
    return s;
  }();
  return *s;
}

void BM_IssueCert(benchmark::State& state) {
  Setup& s = Shared();
  const Context ctx = Context::Background();
  // Only identifiers, the host key and the path are passed; the name, groups and address stand in
  // the seeded device row alone.
  const IssueCertReq req{.org = OrgID::Parse(kOrg),
                         .device = NamedDevice(kDevice),
                         .host_pub = s.host,
                         .path = "renewal"};
  for (auto _ : state) {
    auto r = IssueCert(s.svc, ctx, req);
    if (!r) state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(r);
  }
  // With UseRealTime the rate is divided by wall time: 200 certificates in 0.5 s give 400 per
  // second. CPU time of this process would leave out the work done in PostgreSQL and swtpm.
  state.counters["certs/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IssueCert)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same certificate signed by the library alone, the CA key in memory.
void BM_BareCertSign(benchmark::State& state) {
  auto key = crypto::PrivateKey::Generate(crypto::KeyType::kEd25519);
  // Captures `key` by reference, so it may be called only while this function's `key` is alive.
  cert::SignFunc sign = [&](std::span<const uint8_t> tbs) { return key->SignEd25519(tbs); };
  using std::chrono::floor;
  using std::chrono::seconds;
  // Whole seconds, so 12:00:00.7 becomes 12:00:00 and the validity bounds derived from it carry no
  // fraction.
  const Time now = floor<seconds>(Now());
  auto prefix = *IPPrefix::Parse("fd00:b::/48");
  // Self-signed: there is no issuer (nullptr), and `public_key` belongs to the key that `sign`
  // uses. The host certificate below is signed by that same key.
  auto ca = cert::Sign({.name = "bench CA",
                        .networks = {prefix},
                        .is_ca = true,
                        .not_before = now - seconds(60),
                        .not_after = now + kCALifetime,
                        .public_key = key->Public().Raw()},
                       nullptr, sign);
  if (!ca) {
    state.SkipWithError(ca.error().text().c_str());
    return;
  }
  // The address keeps its host bits, fd00:b::10/48, and lies inside the CA's fd00:b::/48. The
  // public key is just random bytes, as nothing here needs its private half.
  const cert::Details host{.name = "laptop",
                           .networks = {IPPrefix(*IPAddr::Parse("fd00:b::10"), 48)},
                           .groups = {"eng"},
                           .not_before = now - seconds(60),
                           .not_after = now + std::chrono::days(30),
                           .public_key = RandomBytes(32)};
  for (auto _ : state) {
    auto c = cert::Sign(host, &*ca, sign);
    if (!c) state.SkipWithError(c.error().text().c_str());
    benchmark::DoNotOptimize(c);
  }
  // No UseRealTime here, so this rate is per second of CPU time, unlike the one for IssueCert.
  state.counters["certs/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareCertSign)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace korvel::signer
