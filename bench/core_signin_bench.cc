// What a sign-in with SSO costs: SignIn of a person whose SSO token is
// trusted by 1 and by 10 orgs (every one a candidate, each verified again
// and opened in its own transaction), next to the floor of one bare OIDC
// Verify plus one passkey check. Each iteration makes a fresh signed
// request, assertion and ID token outside the timed part; the cost per
// candidate is (SignIn/10 - SignIn/1) / 9. The "tx" counter is the number
// of database transactions one sign-in runs, counted by the server. Needs
// KORVEL_TEST_PG.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "auth/approval.h"
#include "auth/jwks.h"
#include "auth/oidc.h"
#include "auth/passkey.h"
#include "auth/testing/authenticator.h"
#include "auth/testing/idp.h"
#include "base/encoding.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/random.h"
#include "core/access/init_access.h"
#include "core/core.h"
#include "core/entry/signin.h"
#include "core/identity/oidc_rules.h"
#include "core/identity/people.h"
#include "core_bench_db.h"
#include "protocol/envelope.h"
#include "protocol/replay.h"
#include "protocol/testing/signers.h"
#include "protocol/verify.h"
#include "store/conn.h"
#include "store/db/access.h"
#include "store/db/users.h"
#include "store/store.h"
#include "store/testing/fixture.h"

namespace korvel::core {
namespace {

namespace db = store::db;

using bench::Sql;

using bench::Ended;

// One person whose SSO token the given number of orgs trust.
struct World {
  std::unique_ptr<auth::testing::TestIdp> idp;
  std::string home, user;
  std::unique_ptr<auth::testing::SoftAuthenticator> authn;
  std::shared_ptr<protocol::testing::Es256Signer> key;
  // Goes up by one with each request made, so no two requests signed by this world's key carry the
  // same counter.
  uint64_t ctr = 0;
};

struct Env {
  Core core;
  std::string admin_url, control_url;
  // One signing key, published by the identity providers of both worlds.
  auth::testing::TestKey idp_key{"ES256", "bench1"};
  std::shared_ptr<auth::JWKSCache> cache = std::make_shared<auth::JWKSCache>();
  protocol::NonceCache nonces{std::chrono::minutes(10)};
  World one, ten;
  // The two worlds differ by nine candidate orgs, so (tx_ten - tx_one) / 9 is what one more org
  // adds: 7 and 25 would give 2.
  double tx_one = 0, tx_ten = 0;  // transactions per sign-in
  std::string error;
};

// Seeds orgs that trust the same issuer, client c1 and value staff, so one ID token fits all of
// them. orgs must be at least 1, because org 0 becomes the home org that the users row names.
Status SeedWorld(Env& e, World& w, int orgs, std::string_view tag) {
  w.idp = std::make_unique<auth::testing::TestIdp>();
  w.idp->Publish({&e.idp_key});
  for (int i = 0; i < orgs; ++i) {
    std::string org = fmt::format("org_b{}{:02}", tag, i);
    // The prefix's second group is 0xb000 + orgs * 16 + i, which keeps the two worlds apart: b010
    // for the single org, b0a0 to b0a9 for the ten.
    KORVEL_TRY(
        Sql(e.admin_url,
            fmt::format("INSERT INTO org_handles (org_id, handle) VALUES ('{0}', 'b{1}{2}');"
                        "INSERT INTO orgs (id, handle, display_name, v6_prefix) VALUES ('{0}', "
                        "'b{1}{2}', 'Bench {1}{2}', 'fd00:{3:x}::/48');"
                        "INSERT INTO generations (org_id) VALUES ('{0}');"
                        "INSERT INTO oidc_trust_rules (org_id, id, issuer, client_id, value, role) "
                        "VALUES ('{0}', 'r{2}', '{4}', 'c1', 'staff', '{5}')",
                        org, tag, i, 0xb000 + orgs * 16 + i, w.idp->base(),
                        i == 0 ? "admin" : "viewer")));
    if (i == 0) w.home = org;
  }
  w.user = NewID("usr");
  KORVEL_TRY(Sql(e.admin_url, fmt::format("INSERT INTO users (id, display_name, home_org, ident) "
                                          "VALUES ('{}', 'Bench person', '{}', 'b@example.com')",
                                          w.user, w.home)));
  w.authn = std::make_unique<auth::testing::SoftAuthenticator>();
  // Filled straight from the authenticator's own values, with no registration step. Prepare's
  // assertions come from the same authenticator, so they match this public key.
  auth::Credential cred{.ID = w.authn->credential_id(),
                        .PublicKey = w.authn->CoseKey(),
                        .BackupEligible = false,
                        .AAGUID = w.authn->aaguid(),
                        .AttFmt = "none"};
  KORVEL_TRY(e.core.DB->Unscoped(Context::Background(), [&](store::Tx& tx) -> Status {
    return insertPasskey(Context::Background(), tx,
                         KORVEL_TRY(ids::Known<PersonID>("person id", w.user)), cred, "bench key");
  }));
  w.key = std::make_shared<protocol::testing::Es256Signer>();
  return Ok();
}

// The audience c1 and the group staff are what SeedWorld's rules name; change them together. A
// token made at t = 1000 has iat 1000 and exp 1300, so it has to be used within five minutes.
std::string IDToken(Env& e, World& w, std::string_view nonce) {
  int64_t t = UnixSeconds(Now());
  return e.idp_key.Sign(fmt::format(
      R"({{"iss":"{}","sub":"bench-{}","aud":"c1","exp":{},"iat":{},"nonce":"{}","groups":["staff"],"amr":["mfa"]}})",
      w.idp->base(), w.user, t + 300, t, nonce));
}

// A fresh request of w, sealed, verified and decoded as the admin API does.
struct Prepared {
  protocol::Verified verified;
  SignInReq body;
};
// One nonce ties the proof together: the request holds it, the passkey signs a challenge derived
// from it and the ID token carries it. Parts taken from two different requests would not match.
Result<Prepared> Prepare(Env& e, World& w) {
  SignInReq r;
  r.op = "admin-signin";
  r.pv = 1;
  r.aud = e.core.ControllerID;
  r.org = w.home;
  r.ts = UnixMilli(Now());
  r.nonce = B64UrlEncode(RandomBytes(16));
  r.ctr = w.ctr++;
  Bytes ch = KORVEL_TRY(auth::RequestChallenge(r.nonce));
  r.auth = {.kind = "passkey", .assertion = {w.authn->Assert(ch)}};
  r.sso = SSOProof{IDToken(e, w, r.nonce)};
  r.key_kind = "tpm";
  auto env = KORVEL_TRY(protocol::Seal(*w.key, "dev-req", json::Marshal(r), true));
  protocol::VerifyOptions opts{
      .aud = e.core.ControllerID, .nonces = &e.nonces, .self_introducing = {"admin-signin"}};
  // The nonce cache is shared by all calls, so each request needs a random nonce of its own to get
  // past it.
  protocol::Verification v = protocol::VerifyRequest(env.Marshal(), "admin-signin", opts);
  // The next line dereferences v.verified, so a failed status has to return first.
  KORVEL_TRY(v.status);
  Prepared p{std::move(*v.verified), {}};
  // Decodes the verified bytes instead of passing on r, so SignIn gets what was read back from the
  // sealed request. It reads p.verified because v.verified has just been moved from.
  KORVEL_TRY(json::Unmarshal(AsText(p.verified.Body), &p.body));
  return p;
}

// Used for counting. Prepare never touches e.core.DB, so the transactions counted are those of
// SignIn.
Status SignInOnce(Env& e, World& w) {
  Prepared p = KORVEL_TRY(Prepare(e, w));
  KORVEL_TRY(SignIn(e.core, Context::Background(), p.verified, p.body));
  return Ok();
}

// Transactions per sign-in of w over a pool of its own, less what opening
// and closing that pool costs.
Result<double> TxPerSignIn(Env& e, World& w) {
  constexpr int kCalls = 20;
  auto run = [&](int calls) -> Result<int64_t> {
    int64_t before = KORVEL_TRY(Ended(e.admin_url));
    auto s = store::Store::Open(Context::Background(), e.control_url);
    if (!s) return Fail(s.error());
    // SignIn needs the access parts set up on e.core, so the pool is swapped inside that Core
    // instead of making a bare one. Nothing else may use e.core until the shared pool is back.
    std::shared_ptr<store::Store> shared = std::move(e.core.DB);
    e.core.DB = std::make_shared<store::Store>(std::move(*s));
    Status st = Ok();
    // A failure ends the loop but is returned only after the shared pool is restored. Returning
    // from here would leave e.core holding the counting pool.
    for (int i = 0; i < calls && st; ++i) st = SignInOnce(e, w);
    e.core.DB->Close();
    e.core.DB = std::move(shared);
    KORVEL_TRY(st);
    // The closed pool's backends need a moment to exit and report before the count is read again.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    int64_t after = KORVEL_TRY(Ended(e.admin_url));
    return after - before;
  };
  int64_t base = KORVEL_TRY(run(0));
  int64_t many = KORVEL_TRY(run(kCalls));
  // With base 5 and many 145, this is 140 / 20 = 7 transactions per sign-in. The cast comes before
  // the division so that a fraction isn't cut off.
  return static_cast<double>(many - base) / kCalls;
}

Env& Shared() {
  return bench::SharedEnv<Env>([](Env& e, const store::testing::TestDatabase& d) -> Status {
    e.admin_url = d.admin_url;
    e.control_url = d.control_url;
    Core& c = e.core;
    // Needed before any request is made, since Prepare uses it as the audience. The relying party
    // and OIDC are likewise set before InitAccess runs.
    c.ControllerID = "ctl_bench";
    c.Access.RP = {.id = std::string(auth::testing::kTestRpId),
                   .origins = {std::string(auth::testing::kTestOrigin)}};
    c.Access.OIDC = std::make_shared<auth::OIDC>(
        auth::OIDCOptions{.Rules = ControlRuleSource(*c.DB), .JWKS = e.cache});
    InitAccess(c);
    KORVEL_TRY(SeedWorld(e, e.one, 1, "a"));
    KORVEL_TRY(SeedWorld(e, e.ten, 10, "j"));
    e.tx_one = KORVEL_TRY(TxPerSignIn(e, e.one));
    e.tx_ten = KORVEL_TRY(TxPerSignIn(e, e.ten));
    return Ok();
  });
}

void BM_SignInSSO(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  World& w = state.range(0) == 1 ? e.one : e.ten;
  size_t opened = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Result<Prepared> p = Prepare(e, w);
    state.ResumeTiming();
    if (!p) return state.SkipWithError(p.error().text().c_str());
    auto got = SignIn(e.core, Context::Background(), p->verified, p->body);
    if (!got) return state.SkipWithError(got.error().text().c_str());
    opened = got->orgs.size();
  }
  // The number of orgs the last sign-in opened, to be compared with the argument, 1 or 10: a
  // smaller figure means fewer candidates were paid for.
  state.counters["orgs"] = static_cast<double>(opened);
  state.counters["tx"] = state.range(0) == 1 ? e.tx_one : e.tx_ten;
}
BENCHMARK(BM_SignInSSO)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the proof's own checks, one ID token and one assertion.
void BM_VerifyPlusPasskey(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  World& w = e.one;
  for (auto _ : state) {
    state.PauseTiming();
    Result<Prepared> p = Prepare(e, w);
    state.ResumeTiming();
    if (!p) return state.SkipWithError(p.error().text().c_str());
    const Context ctx = Context::Background();
    auto claims =
        e.core.Access.OIDC->Verify(ctx, w.home, p->body.sso->id_token, {.Nonce = p->body.nonce});
    if (!claims) return state.SkipWithError(claims.error().text().c_str());
    // Prepare has already derived a challenge from this same nonce, and the assertion was signed
    // over it, so the two agree here.
    Result<Bytes> ch = auth::RequestChallenge(p->body.nonce);
    auto who = e.core.Access.Passkeys->VerifyAssertion(ctx, w.home,
                                                       AsBytes(p->body.auth.assertion.text), *ch);
    if (!who) return state.SkipWithError(who.error().text().c_str());
  }
}
BENCHMARK(BM_VerifyPlusPasskey)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace korvel::core
