// What a first visit from a person's second computer costs on the voucher
// road: Visit (the token checked against the org's rules, the new passkey's
// registration, the voucher checked against the home's trust document, and
// the account transaction with its audit line) next to the bare sum of its
// three checks (VerifyRegistration, the token Verify, VerifyHomeVisitVoucher)
// over inputs of the same shape, in the same run. The home is an instance
// of its own (database and real `korvel signer`) that signs a fresh voucher
// for each iteration outside the timing. Visit is called as the admin
// route calls it, after the request's envelope was verified. Needs swtpm
// and KORVEL_TEST_PG.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "auth/approval.h"
#include "auth/passkey.h"
#include "auth/testing/authenticator.h"
#include "auth/testing/idp.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/random.h"
#include "base/test_ids.h"
#include "core/access/init_access.h"
#include "core/core.h"
#include "core/home/test_instance.h"
#include "core/home/visit.h"
#include "core/identity/homestatement.h"
#include "core/ports/home_federation.h"
#include "core/ports/testing/home_federation.h"
#include "core_bench_db.h"
#include "fedtrust/fedtrust.h"
#include "protocol/home_proof.h"
#include "protocol/testing/signers.h"
#include "protocol/verify.h"
#include "store/testing/fixture.h"

namespace korvel::core {
namespace {

// Leaves through std::exit, so once Shared has registered its atexit handler, a failure here still
// resets the home's signer and swtpm.
[[noreturn]] void Die(const char* what, const Error& e) {
  fprintf(stderr, "%s: %s\n", what, e.text().c_str());
  std::exit(1);
}

// Gives a complete SQL bytea literal with its quotes, so format strings must not quote the
// placeholder again: the bytes 0x01 0x20 become '\x0120'.
std::string Hex(std::span<const uint8_t> b) { return "'\\x" + HexEncode(b) + "'"; }

// Both sides of a visit, built once by Shared and never deleted, so pointers to it, such as the
// one the HomeVoucher hook captures, stay valid until the process ends.
struct Setup {
  std::unique_ptr<korvel::tpm::testing::SwTPM> tpm;
  testing::Instance home;
  // Read from the home once it is made. The HomeVoucher hook and the bare voucher check both
  // verify against this same record.
  registry::OrgState record;
  store::testing::TestDatabase db;
  Core core;  // the visited instance
  std::string org = "org_visitbench", user = "usr_benchhome", sub = "sub-bench";
  auth::testing::TestIdp idp;
  std::unique_ptr<auth::testing::TestKey> token_key =
      std::make_unique<auth::testing::TestKey>("ES256", "sso1");
  // The person's existing passkey at the home, stored there by Shared. It taps for each voucher,
  // while the passkey registered with the visit is a new one each time.
  auth::testing::SoftAuthenticator home_passkey;
  protocol::NonceCache nonces{std::chrono::minutes(10)};
  uint64_t ctr = 0;

  void HomeSql(const std::string& sql) {
    if (Status st = home.Sql(sql); !st) Die("home seed", st.error());
  }
};

// Set before Shared's static is initialized, so the atexit handler can reach the setup even when
// Die exits halfway through; calling Shared from there would re-enter its own initialization.
Setup* g_setup = nullptr;

// One computer's visit as the client makes it, with a fresh home key.
struct Prepared {
  VisitReq req;
  protocol::Verified verified;
  Bytes challenge;
  // The voucher and trust document decoded from base64url, as the bare check takes them; req
  // carries the encoded text.
  Bytes voucher, trust;
  fedtrust::VoucherAsk ask;
};

// Builds the visit from the inside out. The request's nonce comes first, because the passkey
// challenge, the ID token, the home proof and the voucher ask all carry it or derive from it; the
// envelope comes last, because it seals the finished body.
Prepared Prepare(Setup& s) {
  Context ctx = Context::Background();
  auto key = protocol::testing::RandomEd25519();
  const std::string kid = key->Public().Kid();
  // Enrolls the new key at the home as the person's approved device before a voucher is requested
  // under its kid. A new key on each call makes each visit come from a different computer.
  s.HomeSql(fmt::format(
      "INSERT INTO identity_keys (kid, alg, pub) VALUES ('{0}', 'ed25519', {1});"
      "INSERT INTO admin_devices (org_id, kid, user_id, status, name) VALUES ('{2}', '{0}', "
      "'{3}', 'approved', 'laptop')",
      kid, Hex(key->Public().Raw), s.home.org, s.user));
  Prepared p;
  const Time now = Clock(s.core);
  protocol::ReqCommon common{.op = "admin-visit",
                             .pv = 1,
                             .aud = s.core.ControllerID,
                             .org = s.org,
                             .ts = UnixMilli(now),
                             .nonce = B64UrlEncode(RandomBytes(16)),
                             .ctr = s.ctr++};
  // Assigns just the ReqCommon base of the request; the visit's own fields are filled in below.
  static_cast<protocol::ReqCommon&>(p.req) = common;
  p.challenge = *auth::RequestChallenge(common.nonce);
  auth::testing::SoftAuthenticator fresh;
  p.req.registration = json::RawJson{fresh.Register(p.challenge)};
  const int64_t t = UnixSeconds(now);
  // The audience c1 and the group staff match the trust rule seeded in Shared, and the nonce ties
  // the token to this request. It expires 300 s after issue: with t = 1000, exp is 1300. Doubled
  // braces are fmt's escape for literal ones.
  p.req.sso = SSOProof{.id_token = s.token_key->Sign(fmt::format(
                           R"({{"iss":"{}","sub":"{}","aud":"c1","exp":{},"iat":{},"nonce":"{}",)"
                           R"("groups":["staff"],"amr":["pwd","mfa"],"email":"b@example.com"}})",
                           s.idp.base(), s.sub, t + 300, t, common.nonce))};
  p.req.key_kind = "tpm";
  p.req.device_name = "bench";
  // Hashes the registration in compact JSON form, so whitespace in its text doesn't alter the
  // hash. The proof and the voucher ask must carry the same value.
  json::Writer w;
  w.Compact(p.req.registration.text);
  const std::string passkey = protocol::BodyHash(w.str());
  auto proof = protocol::SealHomeProof(*key, {.pv = 1,
                                              .home = s.home.org,
                                              .aud = s.org,
                                              .kid = kid,
                                              .ts = UnixMilli(now),
                                              .nonce = common.nonce,
                                              .passkey = passkey});
  if (!proof) Die("proof", proof.error());
  // Marshalled once: the tap signs a hash of these bytes, and the home gets the same bytes along
  // with the tap.
  Bytes proof_bytes = ToBytes(proof->Marshal());
  auto hash = protocol::HomeProofHash(AsText(proof_bytes));
  if (!hash) Die("proof hash", hash.error());
  const std::string rp = s.home.signer->config.rp.id;
  std::string tap =
      s.home_passkey.Assert(*B64UrlDecode(*hash), {.origin = "https://" + rp}, {.rp_id = rp});
  auto voucher = HomeVisitVoucher(*s.home.core, ctx, ParsedOrg(s.home.org), ParsedPerson(s.user),
                                  ParsedKey(kid), proof_bytes, tap, s.idp.base(), s.sub);
  if (!voucher) Die("voucher", voucher.error());
  p.req.home_visit = voucher->voucher;
  p.req.home_trust = voucher->home_trust;
  p.voucher = *B64UrlDecode(voucher->voucher);
  p.trust = *B64UrlDecode(voucher->home_trust);
  // Repeats what the proof and the voucher call were given: visited org, home, issuer and subject,
  // kid, passkey hash and nonce.
  p.ask = {.Org = NamedOrg(s.org),
           .Home = s.home.org,
           .Idp = {.iss = s.idp.base(), .sub = s.sub},
           .Kid = NamedKey(kid),
           .Passkey = passkey,
           .Nonce = common.nonce};
  auto env = protocol::Seal(*key, "dev-req", json::Marshal(p.req), true);
  if (!env) Die("seal", env.error());
  // The visited database holds no row for this new key, so the operation is listed as
  // self-introducing. The clock is the one that stamped the request.
  protocol::VerifyOptions opts{.aud = s.core.ControllerID,
                               .nonces = &s.nonces,
                               .now = [&s] { return Clock(s.core); },
                               .self_introducing = {"admin-visit"}};
  protocol::Verification v = protocol::VerifyRequest(env->Marshal(), "admin-visit", opts);
  if (!v.status) Die("verify", v.status.error());
  p.verified = std::move(*v.verified);
  return p;
}

Setup& Shared() {
  static Setup* s = [] {
    auto* s = g_setup = new Setup;
    auto tpm = korvel::tpm::testing::SwTPM::Start();
    if (!tpm) Die("swtpm", tpm.error());
    s->tpm = std::move(*tpm);
    if (Status st = testing::MakeInstance(s->home, *s->tpm, "home"); !st) Die("home", st.error());
    // The signer goes first, since the home was made with this swtpm.
    std::atexit([] {
      g_setup->home.signer.reset();
      g_setup->tpm.reset();
    });
    auto record = testing::RegistryRecordOf(s->home);
    if (!record) Die("record", record.error());
    s->record = *record;
    // The issuer and subject linked here are the ones Prepare puts into the ID token and passes to
    // HomeVisitVoucher.
    s->HomeSql(fmt::format(
        "INSERT INTO users (id, display_name, home_org, ident) VALUES ('{0}', 'B', '{1}', "
        "'b@home.test');"
        "INSERT INTO passkeys (user_id, credential_id, public_key, sign_count) VALUES ('{0}', {2}, "
        "{3}, 0);"
        "INSERT INTO user_identities (user_id, issuer, subject) VALUES ('{0}', '{4}', '{5}')",
        s->user, s->home.org, Hex(s->home_passkey.credential_id()), Hex(s->home_passkey.CoseKey()),
        s->idp.base(), s->sub));

    auto d = bench::BenchDatabase(s->core);
    if (!d) Die("database", d.error());
    s->db = *d;
    Core& c = s->core;
    c.ControllerID = "ctl_visitbench";
    c.Access.RP = {.id = std::string(auth::testing::kTestRpId),
                   .origins = {std::string(auth::testing::kTestOrigin)}};
    InitAccess(c);
    s->idp.Publish({s->token_key.get()});
    // Maps the group staff, in tokens from this issuer for client c1, to the admin role, and names
    // the home org whose vouchers go with the rule.
    if (Status st = bench::Sql(
            s->db.admin_url,
            bench::ActiveOrgSQL(s->org, "visitbench", "fd00:2::/48") +
                fmt::format("INSERT INTO oidc_trust_rules (org_id, id, issuer, client_id, value, "
                            "role, home_org) VALUES ('{}', 'r1', '{}', 'c1', 'staff', 'admin', "
                            "'{}')",
                            s->org, s->idp.base(), s->home.org));
        !st)
      Die("seed", st.error());
    // Stands in for the port to the home: the voucher is checked in this process against the
    // stored record, so Visit's time holds no round trip to the home.
    ports::testing::FakeHome(c).HomeVoucher =
        [s](const Context&, const NamedOrg&, const NamedOrg&, std::span<const uint8_t> v,
            std::span<const uint8_t> trust,
            const VoucherAsk& ask) -> Result<protocol::HomeVisitVoucher> {
      return testing::CheckVoucher(s->record, v, trust, ask, Clock(s->core));
    };
    // The first computer: every measured visit adds another.
    Prepared first = Prepare(*s);
    // Just an error is fatal here; added_device isn't looked at, though the measured visits must
    // report it.
    if (auto r = Visit(c, Context::Background(), first.verified, first.req); !r)
      Die("first visit", r.error());
    return s;
  }();
  return *s;
}

// Each iteration needs its own Prepared, as key, nonce and passkey belong to one visit. The
// devices added stay in the database, so later iterations run against a person with more of them.
void BM_VisitSecondComputer(benchmark::State& state) {
  Setup& s = Shared();
  Context ctx = Context::Background();
  for (auto _ : state) {
    state.PauseTiming();
    Prepared p = Prepare(s);
    state.ResumeTiming();
    Result<VisitResp> got = Visit(s.core, ctx, p.verified, p.req);
    // A visit that succeeds without adding a device took another path than the one measured, so it
    // ends the run as an error.
    if (!got || !got->added_device) {
      state.SkipWithError(got ? "no device added" : got.error().text().c_str());
      return;
    }
  }
}
BENCHMARK(BM_VisitSecondComputer)->UseRealTime();

// Runs the three checks in sequence and looks at the results afterwards, so each iteration pays
// for all three. Nothing is recorded: no account transaction or audit line.
void BM_VisitChecksBare(benchmark::State& state) {
  Setup& s = Shared();
  Context ctx = Context::Background();
  for (auto _ : state) {
    state.PauseTiming();
    Prepared p = Prepare(s);
    state.ResumeTiming();
    auto cred = auth::VerifyRegistration(s.core.Access.RP.id, s.core.Access.RP.origins,
                                         AsBytes(p.req.registration.text), p.challenge);
    auto claims =
        s.core.Access.OIDC->Verify(ctx, s.org, p.req.sso->id_token, {.Nonce = p.req.nonce});
    // Uses the record that the hook gives CheckVoucher during Visit, so both cases judge vouchers
    // against the same home state.
    auto v = fedtrust::VerifyHomeVisitVoucher(&s.record, AsText(p.voucher), AsText(p.trust), p.ask,
                                              Clock(s.core));
    if (!cred || !claims || !v) {
      state.SkipWithError("a bare check failed");
      return;
    }
  }
}
// Wall time, as for the full visit, so the two results can be compared directly.
BENCHMARK(BM_VisitChecksBare)->UseRealTime();

}  // namespace
}  // namespace korvel::core
