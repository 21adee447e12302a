// What the CT watch's pass costs over its bare certificate work: ctWatch
// over 100 orgs holding 100 TLS bundles each (10,000 certificates: every
// org's bundle read in its own org transaction, each PEM parsed, its serial
// normalised), with one logged entry of a known serial, next to a bare
// OpenSSL PEM parse of the same 10,000 certificate texts held in memory.
// Needs KORVEL_TEST_PG.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "core/core.h"
#include "core_bench_db.h"
#include "expiry/expiry.h"
#include "jobs/runner.h"
#include "net/test_certs.h"

namespace korvel::jobs {
namespace {

constexpr int kOrgs = 100;
constexpr int kBundles = 100;

struct Env {
  core::Core core;
  std::vector<std::string> pems;  // every bundle's certificate text
  std::string error;
};

Env& Shared() {
  return core::bench::SharedEnv<Env>([](Env& e, const store::testing::TestDatabase& d) -> Status {
    net::testing::Issued ca;
    net::testing::Issue(ca, "Bench CA", nullptr, true);
    for (int i = 0; i < kOrgs; ++i) {
      const std::string org = fmt::format("org_ct{:04d}", i), dev = fmt::format("dev_{:026d}", i);
      std::string sql = core::bench::ActiveOrgSQL(org, fmt::format("ct{:04d}", i),
                                                  fmt::format("fd00:{:x}::/48", i + 1));
      std::string kid = "k" + std::string(26, 'b');
      kid[25] = "abcdefghijklmnopqrstuvwxyz234567"[i % 32];
      kid[26] = "abcdefghijklmnopqrstuvwxyz234567"[i / 32];
      sql += fmt::format(
          "INSERT INTO identity_keys (kid, alg, pub) VALUES ('{0}', 'ed25519', '\\x01');"
          "INSERT INTO devices (id, org_id, kid, kind, name, status, v6_addr, host_pub) VALUES "
          "('{1}', '{2}', '{0}', 'gateway', 'gw', 'active', 'fd00:{3:x}::1', '\\x01');",
          kid, dev, org, i + 1);
      for (int b = 0; b < kBundles; ++b) {
        net::testing::Issued leaf;
        std::string name = fmt::format("DNS:h{}.ct{:04d}.ct.example", b, i);
        net::testing::Issue(leaf, "leaf", &ca, false, name.c_str());
        sql += fmt::format(
            "INSERT INTO tls_bundles (org_id, fp, cert_pem, not_after, zone, device_id, label, "
            "spki_sha256) VALUES ('{}', 'fp{}', '{}', now() + interval '1 day', 'z', '{}', 'l', "
            "'{}');",
            org, b, leaf.cert_pem, dev, std::string(64, 'a'));
        e.pems.push_back(leaf.cert_pem);
      }
      KORVEL_TRY(core::bench::Sql(d.admin_url, sql));
    }
    return Ok();
  });
}

void BM_CTWatch(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) {
    state.SkipWithError(e.error.c_str());
    return;
  }
  Runner r(e.core);
  ExpiryWatch w{.CTDomain = "ct.example"};
  const Time now = korvel::Now();
  // One logged entry of a known serial (the first certificate's): ours, known, no alarm.
  expiry::CTEntry known{.ID = 1,
                        .Issuer = "CN=Bench CA",
                        .Names = {"h0.ct0000.ct.example"},
                        .Serial = "1",
                        .LoggedAt = now - std::chrono::hours(1)};
  std::vector<expiry::CTEntry> entries{known};
  const Context ctx = Context::Background();
  for (auto _ : state) {
    Status st = jobs::ctWatch(r.env(), ctx, w, entries, std::chrono::hours(49), now);
    if (!st) {
      state.SkipWithError(st.error().text().c_str());
      return;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kOrgs * kBundles);
}
BENCHMARK(BM_CTWatch)->Unit(benchmark::kMillisecond);

void BM_BarePEMParse(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) {
    state.SkipWithError(e.error.c_str());
    return;
  }
  for (auto _ : state) {
    for (const std::string& pem : e.pems) {
      BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
      X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      benchmark::DoNotOptimize(x);
      X509_free(x);
      BIO_free(bio);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kOrgs * kBundles);
}
BENCHMARK(BM_BarePEMParse)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvel::jobs
