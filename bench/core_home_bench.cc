// What a home statement costs at the person's home: HomeStatement (the
// account's home read, the signer call, the statement opened and checked)
// next to the bare SignHomeStatement call through the same real `korvel
// signer`, in the same run, for one person's approved admin key. Needs
// swtpm and KORVEL_TEST_PG.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "base/encoding.h"
#include "base/ids.h"
#include "base/test_ids.h"
#include "core/core.h"
#include "core/identity/homestatement.h"
#include "core/org/create.h"
#include "core/ports/home_federation.h"
#include "core_bench_db.h"
#include "core_signer.h"
#include "protocol/testing/signers.h"
#include "signer/home/sign_home_statement.h"
#include "signer/rpc/controller_signer.h"

namespace korvel::core {
namespace {

using bench::Die;

// The ids stay as text because the seed SQL and the bare request take text; BM_HomeStatement
// parses them into typed ids before its loop.
struct Setup : bench::SignerCore {
  std::string org, user, kid;
};

// The static is filled on the first call and never deleted, so both benchmarks use one signer, one
// org and one key, and set-up stays out of both loops.
Setup& Shared() {
  static Setup* s = [] {
    auto* s = new Setup;
    Context ctx = Context::Background();
    bench::StartSignerCore(*s);
    Core& c = s->core;
    // This has to come before the seed: the org's id is known only from the answer, and two of the
    // seeded rows carry it.
    auto made = CreateOrg(c, ctx, {.handle = "home", .Actor = "operator:local", .OwnerLess = true});
    if (!made) Die("CreateOrg", made.error());
    s->org = made->id;
    // Only the public half is stored, as kid and raw bytes; neither loop needs the private half.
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
  const OrgID org = ParsedOrg(s.org);
  const PersonID user = ParsedPerson(s.user);
  const KeyID kid = ParsedKey(s.kid);
  for (auto _ : state) {
    Result<HomeStatementAnswer> got = HomeStatement(s.core, ctx, org, user, kid);
    if (!got) {
      // Stopping at the first failure keeps the time of a failed call out of the figures.
      state.SkipWithError(got.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(got->envelope.data());
  }
}
// Wall time is used because the signer works in another process, whose time this thread's CPU
// clock would miss.
BENCHMARK(BM_HomeStatement)->UseRealTime();

void BM_SignHomeStatementBare(benchmark::State& state) {
  Setup& s = Shared();
  Context ctx = Context::Background();
  // It names the same org, key and person as BM_HomeStatement, so the two times differ by what
  // HomeStatement adds around the call.
  const signer::SignHomeStatementReq req{.home = s.org, .kid = NamedKey(s.kid), .sub = s.user};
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
