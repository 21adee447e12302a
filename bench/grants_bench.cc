// The grants engine between two real `korvel control` processes, each with
// its own database and signer, and a loopback registry naming both orgs
// (KORVEL_TEST_PG, KORVEL_BIN):
// - VerifyFed of one sealed request with the registry held, next to the two
//   bare Ed25519 checks it rests on (the trust document under the owner key,
//   the request under the controller key) of the same envelope;
// - one refresh of an active grant sealed, recorded, posted and taken in by
//   the peer process, next to the bare SignGrant through the same signer.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "grants/test_fed_sides.h"
#include "protocol/trust.h"
#include "registry/state.h"
#include "signer/rpc/controller_signer.h"

namespace korvel::grants {
namespace {

struct Env {
  std::unique_ptr<signer::testing::SwTPM> tpm;
  std::unique_ptr<core::testing::FakeRegistry> reg;
  auth::testing::SoftAuthenticator owner;
  testing::Side one, two;
  std::string grant;  // an active grant from one to two
  std::string error;
};

Status Setup(Env& e) {
  if (store::testing::ServerUrl().empty()) return Fail("KORVEL_TEST_PG is not set");
  e.tpm = KORVEL_TRY(signer::testing::SwTPM::Start());
  e.reg = std::make_unique<core::testing::FakeRegistry>();
  e.reg->Genesis(false);
  KORVEL_TRY(testing::MakeSide(e.one, "one", *e.reg, *e.tpm, e.owner));
  KORVEL_TRY(testing::MakeSide(e.two, "two", *e.reg, *e.tpm, e.owner));
  e.grant = KORVEL_TRY(testing::ActiveGrant(e.one, e.two)).Doc.id;
  return Ok();
}

Env& Shared() {
  static Env* e = [] {
    auto* env = new Env();
    if (Status st = Setup(*env); !st) env->error = st.error().text();
    return env;
  }();
  return *e;
}

// Sealed requests from one to two, each with its own nonce.
std::vector<std::string> Requests(Env& e, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i)
    if (auto r =
            e.one.engine->fedEnvelope(Context::Background(), e.one.org, e.two.org, "grant", {}))
      out.push_back(std::move(r->first));
  return out;
}

void BM_VerifyFed(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  const Context ctx = Context::Background();
  std::vector<std::string> reqs;
  size_t at = 0;
  for (auto _ : state) {
    if (at == reqs.size()) {
      state.PauseTiming();
      reqs = Requests(e, 200);
      at = 0;
      state.ResumeTiming();
    }
    auto got = e.two.engine->VerifyFed(ctx, e.two.org, reqs[at++]);
    if (!got) return state.SkipWithError(got.error().text().c_str());
  }
}
BENCHMARK(BM_VerifyFed)->UseRealTime();

void BM_BareChecks(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  const Context ctx = Context::Background();
  std::string req = Requests(e, 1).at(0);
  auto env = protocol::ParseEnvelope(req, kDocLimit).value();
  FedReq body;
  (void)json::Unmarshal(AsText(env.Body().value()), &body);
  auto parsed = protocol::ParseTrustDoc(AsText(body.trust)).value();
  auto reg = core::RegistryState(*e.two.core, ctx).value();
  auto owner = reg->Org(e.one.org)->OwnerKey().value();
  auto ctl = parsed.doc.ControllerKey(env.kid, Now()).value();
  for (auto _ : state) {
    benchmark::DoNotOptimize(parsed.env.Verify(owner));
    benchmark::DoNotOptimize(env.Verify(ctl));
  }
}
BENCHMARK(BM_BareChecks)->UseRealTime();

void BM_DeliverRefresh(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  const Context ctx = Context::Background();
  for (auto _ : state) {
    auto doc = testing::SignedNext(e.one, e.grant, "refresh");
    if (!doc) return state.SkipWithError(doc.error().text().c_str());
    if (auto rec = e.one.engine->recordThen(ctx, e.one.org, *doc, "system:grant-refresh"); !rec)
      return state.SkipWithError(rec.error().text().c_str());
    if (Sent s = e.one.engine->deliverDoc(ctx, e.one.org, e.two.org, *doc); !s.err)
      return state.SkipWithError(s.err.error().text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeliverRefresh)->UseRealTime();

void BM_SignGrant(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  const Context ctx = Context::Background();
  signer::ControllerSigner sig = core::CtlSigner(*e.one.core);
  std::string body = R"({"pv":1,"kind":"refresh"})";
  for (auto _ : state) {
    auto env = sig.Seal(ctx, "grant", AsBytes(body));
    if (!env) return state.SkipWithError(env.error().text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignGrant)->UseRealTime();

}  // namespace
}  // namespace korvel::grants
