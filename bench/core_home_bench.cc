// What a home statement costs at the person's home: HomeStatement (the
// account's home read, the signer call, the statement opened and checked)
// next to the bare SignHomeStatement call through the same real `korvel
// signer`, in the same run, for one person's approved admin key. Needs
// swtpm and KORVEL_TEST_PG.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/encoding.h"
#include "core/core.h"
#include "core/home/homestatement.h"
#include "core/org/create.h"
#include "core_bench_db.h"
#include "protocol/testing/signers.h"
#include "signer/home/sign_home_statement.h"
#include "signer/rpc/client.h"
#include "signer/rpc/controller_signer.h"
#include "signer/testing/harness.h"
#include "signer/tpm/testing/swtpm.h"
#include "store/testing/fixture.h"

namespace korvel::core {
namespace {

[[noreturn]] void Die(const char* what, const Error& e) {
  fprintf(stderr, "%s: %s\n", what, e.text().c_str());
  std::exit(1);
}

struct Setup {
  std::unique_ptr<signer::testing::SwTPM> tpm;
  store::testing::TestDatabase db;
  std::unique_ptr<signer::testing::SignerHarness> signer;
  Core core;
  std::string org, user, kid;
};

Setup* g_setup = nullptr;  // for the exit handler

Setup& Shared() {
  static Setup* s = [] {
    auto* s = g_setup = new Setup;
    Context ctx = Context::Background();
    auto tpm = signer::testing::SwTPM::Start();
    if (!tpm) Die("swtpm", tpm.error());
    s->tpm = std::move(*tpm);
    auto d = bench::BenchDatabase(s->core);
    if (!d) Die("database", d.error());
    s->db = *d;
    auto h = signer::testing::SignerHarness::Make(s->db.signer_url, *s->tpm);
    if (!h) Die("harness", h.error());
    s->signer = std::move(*h);
    if (auto init = s->signer->Run({"init"}); init.code != 0)
      Die("init", NewError(init.out + init.err));
    if (Status st = s->signer->Start(); !st) Die("start", st.error());
    std::atexit([] {
      g_setup->signer.reset();
      g_setup->tpm.reset();
    });
    Core& c = s->core;
    c.Signer = std::make_shared<const signer::Client>(s->signer->Control());
    c.ControllerID = s->signer->config.controller_id;
    if (Status st = Init(c, ctx); !st) Die("Init", st.error());
    auto made = CreateOrg(c, ctx, {.handle = "home", .Actor = "operator:local", .OwnerLess = true});
    if (!made) Die("CreateOrg", made.error());
    s->org = made->id;
    auto key = protocol::testing::RandomEd25519();
    s->kid = key->Public().Kid();
    s->user = "usr_bench";
    Status seeded = bench::Sql(
        s->db.admin_url,
        fmt::format("INSERT INTO users (id, display_name, home_org, ident) VALUES ('{0}', 'B', "
                    "'{1}', 'b@home.test');"
                    "INSERT INTO identity_keys (kid, alg, pub) VALUES ('{2}', 'ed25519', "
                    "'\\x{3}');"
                    "INSERT INTO admin_devices (org_id, kid, user_id, status, name) VALUES ('{1}', "
                    "'{2}', '{0}', 'approved', 'laptop')",
                    s->user, s->org, s->kid, HexEncode(key->Public().Raw)));
    if (!seeded) Die("seed", seeded.error());
    return s;
  }();
  return *s;
}

void BM_HomeStatement(benchmark::State& state) {
  Setup& s = Shared();
  Context ctx = Context::Background();
  for (auto _ : state) {
    Result<HomeStatementAnswer> got = HomeStatement(s.core, ctx, s.org, s.user, s.kid);
    if (!got) {
      state.SkipWithError(got.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(got->envelope.data());
  }
}
BENCHMARK(BM_HomeStatement)->UseRealTime();

void BM_SignHomeStatementBare(benchmark::State& state) {
  Setup& s = Shared();
  Context ctx = Context::Background();
  const signer::SignHomeStatementReq req{.home = s.org, .kid = s.kid, .sub = s.user};
  for (auto _ : state) {
    signer::EnvelopeResp resp;
    if (Status st = s.core.Signer->Call(ctx, "SignHomeStatement", req, &resp); !st) {
      state.SkipWithError(st.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(resp.envelope.data());
  }
}
BENCHMARK(BM_SignHomeStatementBare)->UseRealTime();

}  // namespace
}  // namespace korvel::core
