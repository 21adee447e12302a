// A controller answer sealed by the signer in-process, next to a bare seal
// with a key in memory. SignResponse runs as the RPC server runs it: the
// strict decode of the request through the table entry, the controller
// key's record read from PostgreSQL, the KEK unsealed through the
// (software) TPM, the seed opened, signed and wiped. The difference is the
// whole price of custody for one answer.
//
// Needs swtpm and a PostgreSQL cluster in KORVEL_TEST_PG (a superuser URL,
// as scripts/pg-scratch prints it).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "base/encoding.h"
#include "crypto/key.h"
#include "protocol/envelope.h"
#include "signer/custody/records.h"
#include "signer/envelope/envelope.h"
#include "signer/escrow/file_escrow.h"
#include "signer/instance_keys.h"
#include "signer/rpc/ops.h"
#include "signer/service.h"
#include "signer/tpm/kek.h"
#include "signer/tpm/testing/pcr.h"
#include "signer/trust/trust_ops.h"
#include "signer_setup.h"
#include "store/testing/fixture.h"

namespace korvel::signer {
namespace {

using bench::Die;

struct Setup {
  bench::Custody custody;
  std::shared_ptr<store::Store> db;
  Service s;
  OpTable table;
};

Setup& Shared() {
  static Setup* s = [] {
    auto* s = new Setup;
    Context ctx = Context::Background();
    if (store::testing::ServerUrl().empty()) {
      fprintf(stderr, "KORVEL_TEST_PG is not set\n");
      std::exit(1);
    }
    auto database = store::testing::NewDatabase();
    if (!database) Die("database", database.error());
    auto st = store::Store::Open(ctx, database->signer_url);
    if (!st) Die("store", st.error());
    s->db = std::make_shared<store::Store>(std::move(*st));
    auto records = std::make_shared<StoreRecords>(s->db.get());
    s->custody = bench::MakeCustody("korvel-trust-bench-", records);
    // The setup lives for the whole run; the swtpm must not outlive it.
    std::atexit([] { Shared().custody.tpm.reset(); });
    s->s.DB = s->db;
    s->s.Backend = s->custody.env;
    s->s.Sealer = s->custody.env;
    s->s.Records = records;
    if (Status started = s->s.Start(ctx); !started) Die("Start", started.error());
    if (auto keys = InitInstanceKeys(s->s, ctx); !keys) Die("instance keys", keys.error());
    AddTrustOps(s->s, s->table);
    return s;
  }();
  return *s;
}

// A controller answer of a typical size.
const std::string kBody =
    R"({"pv":1,"req":"8B7sY3CAq0nPvx5k2bVv6WiO4nGf0Vq3Zq2mJb8Xb2E","ok":true,"cert":")" +
    std::string(600, 'c') + R"(","next_checkin_s":3600})";

void BM_SignResponse(benchmark::State& state) {
  Setup& s = Shared();
  const OpHandler& op = s.table.at("SignResponse");
  std::string req = R"({"body":")" + StdB64Encode(AsBytes(kBody)) + R"("})";
  Context ctx = Context::Background();
  for (auto _ : state) {
    auto r = op(ctx, req);
    if (!r) state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.counters["answers/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SignResponse)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareSeal(benchmark::State& state) {
  auto key = crypto::PrivateKey::Generate(crypto::KeyType::kEd25519);
  Bytes seed = key->RawPrivate();
  std::array<uint8_t, 32> s32{};
  std::copy_n(seed.begin(), 32, s32.begin());
  protocol::Ed25519Signer signer(protocol::Ed25519KeyFromSeed(s32));
  for (auto _ : state) {
    auto env = protocol::Seal(signer, "ctl-resp", kBody, false);
    if (!env) state.SkipWithError(env.error().text().c_str());
    std::string out = env->Marshal();
    benchmark::DoNotOptimize(out);
  }
  state.counters["answers/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareSeal)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace korvel::signer

BENCHMARK_MAIN();
