// What control adds to a tech certificate: TechMint end to end (the proof,
// the first transaction with its supersede, generation bump and address
// leases, the signer's IssueTechCert, the second transaction that records
// the mint; the rendering, not built yet, ends it at once) next to the bare
// IssueTechCert of the same kind of request through the same `korvel
// signer`, in one run. Control's share of a mint is (TechMint's time - the
// bare call's time) / TechMint's time. Between iterations (timing paused)
// the next request is signed, and for the bare call the earlier
// certificates are removed so the signer's live check passes. Needs swtpm
// and KORVEL_TEST_PG.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "auth/passkey.h"
#include "auth/testing/authenticator.h"
#include "base/encoding.h"
#include "base/ids.h"
#include "base/json.h"
// The bare mint calls the signer with its records as the core would: no
// library compiles those records' codecs out of line, so they are compiled here.
#include "base/json_impl.h"
#include "base/random.h"
#include "base/timefmt.h"
#include "core/access/init_access.h"
#include "core/access/tech_mint.h"
#include "core/core.h"
#include "core/identity/people.h"
#include "core/org/create.h"
#include "core/service/leases.h"
#include "core_bench_db.h"
#include "protocol/envelope.h"
#include "protocol/records.h"
#include "protocol/testing/signers.h"
#include "protocol/verify.h"
#include "signer/mint/records.h"
#include "signer/rpc/client.h"
#include "signer/testing/harness.h"
#include "store/store.h"
#include "store/testing/fixture.h"
#include "tpm/testing/swtpm.h"

namespace korvel::core {
namespace {

[[noreturn]] void Die(std::string_view what, const Error& e) {
  fprintf(stderr, "%.*s: %s\n", int(what.size()), what.data(), e.text().c_str());
  std::exit(1);
}

struct Setup {
  std::unique_ptr<korvel::tpm::testing::SwTPM> tpm;
  store::testing::TestDatabase db;
  std::unique_ptr<signer::testing::SignerHarness> signer;
  Core core;
  std::string org;
  std::string user;
  IPPrefix org48;
  auth::testing::SoftAuthenticator passkey;
  std::shared_ptr<protocol::Ed25519Signer> device = protocol::testing::RandomEd25519();
  int serial = 0;

  void Sql(const std::string& sql) {
    if (Status st = bench::Sql(db.admin_url, sql); !st) Die("seed", st.error());
  }
};

Setup& Shared() {
  static Setup* s = [] {
    auto* s = new Setup;
    Context ctx = Context::Background();
    auto tpm = korvel::tpm::testing::SwTPM::Start();
    if (!tpm) Die("swtpm", tpm.error());
    s->tpm = std::move(*tpm);
    auto db = bench::BenchDatabase(s->core);
    if (!db) Die("database", db.error());
    s->db = *db;
    auto h = signer::testing::SignerHarness::Make(s->db.signer_url, *s->tpm);
    if (!h) Die("harness", h.error());
    s->signer = std::move(*h);
    s->signer->config.rp.id = std::string(auth::testing::kTestRpId);
    if (auto init = s->signer->Run({"init"}); init.code != 0)
      Die("init", NewError(init.out + init.err));
    if (Status st = s->signer->Start(); !st) Die("start", st.error());
    std::atexit([] {
      Shared().signer.reset();
      Shared().tpm.reset();
    });

    Core& c = s->core;
    c.Signer = std::make_shared<const signer::Client>(s->signer->Control());
    c.ControllerID = s->signer->config.controller_id;
    c.URLs = {"https://control.example"};
    c.Access.RP = {.id = std::string(auth::testing::kTestRpId),
                   .origins = {std::string(auth::testing::kTestOrigin)}};
    InitAccess(c);
    auto made = CreateOrg(c, ctx, CreateOrgReq{.handle = "bench", .Actor = "operator:local"});
    if (!made) Die("CreateOrg", made.error());
    s->org = made->id;
    s->org48 = made->v6_prefix;
    s->user = NewID("usr");
    const protocol::PublicKey key = s->device->Public();
    s->Sql(fmt::format(
        "INSERT INTO users (id, display_name, home_org, ident) VALUES ('{1}', 'T', '{0}', 't');"
        "INSERT INTO role_bindings (org_id, user_id, role) VALUES ('{0}', '{1}', 'tech');"
        "INSERT INTO identity_keys (kid, alg, pub) VALUES ('{2}', 'ed25519', '\\x{3}');"
        "INSERT INTO tech_devices (org_id, kid, user_id, status) VALUES ('{0}', '{2}', '{1}', "
        "'approved');"
        "INSERT INTO org_settings (org_id, key, value) VALUES ('{0}', 'tech_mints_per_24h', "
        "'1000000')",
        s->org, s->user, key.Kid(), HexEncode(key.Raw)));
    auth::Credential cred{.ID = s->passkey.credential_id(),
                          .PublicKey = s->passkey.CoseKey(),
                          .AAGUID = s->passkey.aaguid(),
                          .AttFmt = "none"};
    if (Status st = c.DB->Unscoped(
            ctx,
            [&](store::Tx& tx) -> Status {
              return insertPasskey(ctx, tx, KORVEL_TRY(ids::Known<PersonID>("person id", s->user)),
                                   cred, "bench key");
            });
        !st)
      Die("passkey", st.error());
    return s;
  }();
  return *s;
}

struct Request {
  protocol::Verified v;
  protocol::TechMintReq body;
};

// The tech's next signed request at the wall clock.
Request Next(Setup& s) {
  protocol::TechMintReq b;
  b.op = "tech-mint";
  b.pv = 1;
  b.aud = s.core.ControllerID;
  b.org = s.org;
  b.ts = UnixMilli(Now());
  b.nonce = B64UrlEncode(RandomBytes(16));
  b.ctr = static_cast<uint64_t>(++s.serial);
  b.host_pub = B64UrlEncode(RandomBytes(32));
  b.lifetime_s = 3600;
  b.reason = "bench";
  b.auth.kind = "passkey";
  b.auth.assertion = json::RawJson{s.passkey.Assert(*auth::RequestChallenge(b.nonce), {}, {})};
  std::string text = json::Marshal(b);
  auto env = protocol::Seal(*s.device, "dev-req", text, false);
  if (!env) Die("seal", env.error());
  return {{.Env = *env, .Body = ToBytes(text), .Key = s.device->Public(), .Common = b}, b};
}

void BM_TechMint(benchmark::State& state) {
  Setup& s = Shared();
  const Context ctx = Context::Background();
  for (auto _ : state) {
    state.PauseTiming();
    // Keeps both 24-hour counts (capped at 100 by the settings registry)
    // below the limit: only the live mint and its certificate stay.
    s.Sql(fmt::format(
        "DELETE FROM tech_mints WHERE org_id = '{0}' AND user_id = '{1}' AND state <> 'live';"
        "DELETE FROM issued_certs WHERE org_id = '{0}' AND tech_user = '{1}' AND fp IN (SELECT fp "
        "FROM blocklist WHERE org_id = '{0}')",
        s.org, s.user));
    Request r = Next(s);
    state.ResumeTiming();
    Answered<TechResult> got = TechMint(s.core, ctx, r.v, r.body);
    // Rendering isn't built yet: a recorded mint ends with its refusal.
    if (got.answer.Status != "active") {
      state.SkipWithError((got.err ? std::string("no mint") : got.err.error().text()).c_str());
      break;
    }
    benchmark::DoNotOptimize(got);
  }
  state.counters["mints/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TechMint)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IssueTechCertBare(benchmark::State& state) {
  Setup& s = Shared();
  const Context ctx = Context::Background();
  for (auto _ : state) {
    state.PauseTiming();
    s.Sql(fmt::format("DELETE FROM issued_certs WHERE tech_user = '{}'", s.user));
    Request r = Next(s);
    std::array<uint8_t, 16> a = Subnet(s.org48, kSubnetTech).Addr().As16();
    a[15] = 0x10;
    a[14] = 0x01;
    signer::IssueTechCertReq req{.org = OrgID::Parse(s.org),
                                 .request = ToBytes(r.v.Env.Marshal()),
                                 .mint = NewID("tmt"),
                                 .v6_addr = IPAddr::V6(a).String()};
    state.ResumeTiming();
    signer::IssueTechCertResp resp;
    if (Status st = s.core.Signer->Call(ctx, "IssueTechCert", req, &resp); !st) {
      state.SkipWithError(st.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(resp);
  }
  state.counters["mints/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IssueTechCertBare)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace korvel::core
