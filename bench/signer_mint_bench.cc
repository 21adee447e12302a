// One tech certificate through IssueTechCert next to one device
// certificate through IssueCert, both over the control socket of the real
// `korvel signer` (envelope backend on swtpm, PostgreSQL) in the same run.
// The mint parses and verifies the tech's signed request, checks a passkey
// assertion, runs the person and device checks, reads the org's limits,
// signs under the TPM-sealed KEK and writes its row under the per-person
// lock: about six short transactions and one unseal, against IssueCert's
// three and one. Between mints the benchmark (timing paused) signs the next
// request and removes the earlier certificate, so that neither the live
// check nor the 24-hour count refuses. Needs swtpm and KORVEL_TEST_PG.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "auth/testing/authenticator.h"
#include "base/encoding.h"
#include "base/random.h"
#include "base/timefmt.h"
#include "protocol/envelope.h"
#include "protocol/testing/signers.h"
#include "signer/issue/create_ca.h"
#include "signer/issue/issue_cert.h"
#include "signer/mint/issue_tech_cert.h"
#include "signer/mint/request_testing.h"
#include "signer/testing/harness.h"
#include "signer_setup.h"
#include "store/conn.h"
#include "store/testing/fixture.h"

namespace korvel::signer {
namespace {

using bench::Die;

constexpr std::string_view kOrg = "org_mint";
constexpr std::string_view kDevice = "dev_00000000000000000000000001";
constexpr std::string_view kUser = "usr_mint";

struct Setup {
  std::unique_ptr<testing::SwTPM> tpm;
  std::optional<store::testing::TestDatabase> db;
  std::unique_ptr<store::Conn> admin;
  std::unique_ptr<testing::SignerHarness> signer;
  auth::testing::SoftAuthenticator passkey;
  std::shared_ptr<protocol::Ed25519Signer> device = protocol::testing::RandomEd25519();
  Bytes host = RandomBytes(32);

  void Sql(const std::string& sql) {
    if (Status st = admin->ExecSimple(Context::Background(), sql); !st) Die("seed", st.error());
  }
};

Setup& Shared() {
  static Setup* s = [] {
    auto* s = new Setup;
    Context ctx = Context::Background();
    if (store::testing::ServerUrl().empty()) Die("setup", NewError("KORVEL_TEST_PG is not set"));
    auto tpm = testing::SwTPM::Start();
    if (!tpm) Die("swtpm", tpm.error());
    s->tpm = std::move(*tpm);
    auto db = store::testing::NewDatabase();
    if (!db) Die("database", db.error());
    s->db = *db;
    auto admin = store::Conn::Connect(ctx, db->admin_url);
    if (!admin) Die("admin", admin.error());
    s->admin = std::move(*admin);
    auto h = testing::SignerHarness::Make(db->signer_url, *s->tpm);
    if (!h) Die("harness", h.error());
    s->signer = std::move(*h);
    s->signer->config.rp.id = std::string(auth::testing::kTestRpId);
    if (auto init = s->signer->Run({"init"}); init.code != 0)
      Die("init", NewError(init.out + init.err));
    if (Status st = s->signer->Start(); !st) Die("start", st.error());
    // The signer and the swtpm must not outlive the setup.
    std::atexit([] {
      Shared().signer.reset();
      Shared().tpm.reset();
    });

    s->Sql(fmt::format(
        "INSERT INTO org_handles (org_id, handle) VALUES ('{0}', 'mint');"
        "INSERT INTO orgs (id, handle, display_name, v6_prefix) VALUES ('{0}', 'mint', 'Mint', "
        "'fd00:b::/48');"
        "INSERT INTO generations (org_id) VALUES ('{0}');"
        "INSERT INTO prefixes (org_id, prefix, purpose) VALUES ('{0}', 'fd00:b:0:7::/64', 'tech')",
        kOrg));
    CreateCAResp ca;
    if (Status st =
            s->signer->Control().Call(ctx, "CreateCA", CreateCAReq{.org = OrgID::Parse(kOrg)}, &ca);
        !st)
      Die("CreateCA", st.error());
    const protocol::PublicKey key = s->device->Public();
    s->Sql(fmt::format(
        "INSERT INTO cas (id, org_id, ca_sha, networks, not_before, not_after, pem, state, "
        "signer_key_ref) VALUES ('ca_mint', '{0}', '{1}', ARRAY['fd00:b::/48']::cidr[], '{2}', "
        "'{3}', '{4}', 'active', '{5}');"
        "INSERT INTO identity_keys (kid, alg, pub) VALUES ('kaaaaaaaaaaaaaaaaaaaaaaaaaa', "
        "'ed25519', '\\x01'), ('{6}', 'ed25519', '\\x{7}');"
        "INSERT INTO devices (id, org_id, kid, kind, name, status, v6_addr, host_pub, last_seen, "
        "groups) VALUES ('{8}', '{0}', 'kaaaaaaaaaaaaaaaaaaaaaaaaaa', 'endpoint', 'laptop', "
        "'active', 'fd00:b::10', '\\x{9}', now(), '{{eng}}');"
        "INSERT INTO users (id, display_name, ident) VALUES ('{10}', 'T', 't');"
        "INSERT INTO passkeys (user_id, credential_id, public_key, sign_count) VALUES ('{10}', "
        "'\\x{11}', '\\x{12}', 0);"
        "INSERT INTO role_bindings (org_id, user_id, role) VALUES ('{0}', '{10}', 'tech');"
        "INSERT INTO tech_devices (org_id, kid, user_id, status) VALUES ('{0}', '{6}', '{10}', "
        "'approved')",
        kOrg, ca.ca_sha, FormatRFC3339Nano(ca.not_before), FormatRFC3339Nano(ca.not_after), ca.pem,
        ca.key_ref, key.Kid(), HexEncode(key.Raw), kDevice, HexEncode(s->host), kUser,
        HexEncode(s->passkey.credential_id()), HexEncode(s->passkey.CoseKey())));
    return s;
  }();
  return *s;
}

// The tech's next signed request at the wall clock.
IssueTechCertReq NextRequest(Setup& s) {
  auto env =
      testing::SealTechRequest(*s.device, s.passkey, testing::TechBody(*OrgID::Parse(kOrg), Now()));
  if (!env) Die("seal", env.error());
  return {.org = OrgID::Parse(kOrg),
          .request = ToBytes(env->Marshal()),
          .mint = "tmt_bench",
          .v6_addr = "fd00:b:0:7::10"};
}

void BM_IssueTechCert(benchmark::State& state) {
  Setup& s = Shared();
  const Client control = s.signer->Control();
  const Context ctx = Context::Background();
  for (auto _ : state) {
    state.PauseTiming();
    s.Sql(fmt::format("DELETE FROM issued_certs WHERE tech_user = '{}'", kUser));
    IssueTechCertReq req = NextRequest(s);
    state.ResumeTiming();
    IssueTechCertResp resp;
    if (Status st = control.Call(ctx, "IssueTechCert", req, &resp); !st)
      state.SkipWithError(st.error().text().c_str());
    benchmark::DoNotOptimize(resp);
  }
  state.counters["certs/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IssueTechCert)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IssueCert(benchmark::State& state) {
  Setup& s = Shared();
  const Client control = s.signer->Control();
  const Context ctx = Context::Background();
  const IssueCertReq req{.org = OrgID::Parse(kOrg),
                         .device = NamedDevice(kDevice),
                         .host_pub = s.host,
                         .path = "renewal"};
  for (auto _ : state) {
    IssueCertResp resp;
    if (Status st = control.Call(ctx, "IssueCert", req, &resp); !st)
      state.SkipWithError(st.error().text().c_str());
    benchmark::DoNotOptimize(resp);
  }
  state.counters["certs/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IssueCert)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace korvel::signer
