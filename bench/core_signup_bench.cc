// What a classic sign-up costs: Signup over distinct invites (each its own
// code, authenticator and device key, all made before the timed part),
// with 1 and 8 threads, next to the floor of one bare VerifyRegistration.
// The database's share of a sign-up follows as 1 - (the bare check's time /
// the one-thread sign-up's time): nearly all else a sign-up does is its
// transactions, so this is an upper bound. Needs KORVEL_TEST_PG.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "auth/approval.h"
#include "auth/passkey.h"
#include "auth/testing/authenticator.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/random.h"
#include "core/core.h"
#include "core/entry/signup.h"
#include "core_bench_db.h"
#include "protocol/codes.h"
#include "protocol/envelope.h"
#include "protocol/replay.h"
#include "protocol/testing/signers.h"
#include "protocol/verify.h"
#include "store/conn.h"
#include "store/store.h"
#include "store/testing/fixture.h"

namespace korvel::core {
namespace {

constexpr int kIterations = 150;
// The iteration count is per thread, so the two runs take 150 * 1 + 150 * 8 = 1,350 invites, and
// 50 are spare: 1,400 in all. Another Threads() value below means a larger factor than 9.
constexpr int kPool = kIterations * 9 + 50;  // the 1-thread run, then the 8-thread run

struct Prepared {
  protocol::Verified verified;
  SignupReq body;
};

struct Env {
  Core core;
  std::string admin_url;
  std::string org = "org_bsignup";
  std::string inviter;
  protocol::NonceCache nonces{std::chrono::minutes(30)};
  // Filled during set-up and only read after that, so the threads index it without a lock.
  std::vector<Prepared> pool;
  // Shared by both runs and never reset: the 1-thread run takes entries 0 to 149 and the 8-thread
  // run goes on from 150.
  std::atomic<size_t> next{0};
  // One registration and its challenge for the bare check.
  std::string registration;
  Bytes challenge;
  std::string error;
};

using bench::Sql;

// Makes all that one sign-up needs and appends the invite's INSERT to inserts without running it.
// The caller has to run inserts before the invite can be used.
Result<Prepared> Prepare(Env& e, std::string& inserts) {
  std::string code = protocol::GenerateCode();
  // The row gets the hash and the request the plain code, so both must come from this one code.
  Digest hash = KORVEL_TRY(protocol::HashCode(code));
  std::string handle = "p" + HexEncode(RandomBytes(6));
  inserts += fmt::format(
      "INSERT INTO user_invites (org_id, hash, role, created_by, expires_at, display_name, "
      "handle) VALUES ('{}', '\\x{}', 'admin', 'user:{}', now() + interval '1 day', 'Bench', "
      "'{}');",
      e.org, HexEncode(hash), e.inviter, handle);
  // The key and the authenticator are needed only within this call: registering and sealing are
  // both done before it returns.
  protocol::testing::Es256Signer key;
  auth::testing::SoftAuthenticator authn;
  SignupReq r;
  r.op = "admin-signup";
  r.pv = 1;
  r.aud = e.core.ControllerID;
  r.org = e.org;
  r.ts = UnixMilli(Clock(e.core));
  r.nonce = B64UrlEncode(RandomBytes(16));
  r.invite = code;
  r.key_kind = "tpm";
  r.device_name = "bench";
  // Derived from the request's nonce, so the registration answers this request and no other.
  Bytes ch = KORVEL_TRY(auth::RequestChallenge(r.nonce));
  r.registration = {authn.Register(ch)};
  auto env = KORVEL_TRY(protocol::Seal(key, "dev-req", json::Marshal(r), true));
  protocol::VerifyOptions opts{
      .aud = e.core.ControllerID, .nonces = &e.nonces, .self_introducing = {"admin-signup"}};
  protocol::Verification v = protocol::VerifyRequest(env.Marshal(), "admin-signup", opts);
  KORVEL_TRY(v.status);
  Prepared p{std::move(*v.verified), {}};
  KORVEL_TRY(json::Unmarshal(AsText(p.verified.Body), &p.body));
  // Keeps the first registration together with its own challenge, since the bare check passes only
  // with a matching pair.
  if (e.registration.empty()) {
    e.registration = r.registration.text;
    e.challenge = ch;
  }
  return p;
}

Env& Shared() {
  return bench::SharedEnv<Env>([](Env& e, const store::testing::TestDatabase& d) -> Status {
    e.admin_url = d.admin_url;
    Core& c = e.core;
    // Set before the pool is made, because Prepare writes it into each request as the audience.
    c.ControllerID = "ctl_bench";
    c.Access.RP = {.id = std::string(auth::testing::kTestRpId),
                   .origins = {std::string(auth::testing::kTestOrigin)}};
    e.inviter = NewID("usr");
    KORVEL_TRY(
        Sql(e.admin_url, fmt::format("INSERT INTO org_handles (org_id, handle) VALUES ('{0}', "
                                     "'bsignup');"
                                     "INSERT INTO orgs (id, handle, display_name, v6_prefix) "
                                     "VALUES ('{0}', 'bsignup', 'Bench', 'fd00:b5::/48');"
                                     "INSERT INTO generations (org_id) VALUES ('{0}');"
                                     "INSERT INTO users (id, display_name, home_org, ident) VALUES "
                                     "('{1}', 'Inviter', '{0}', 'inviter');"
                                     "INSERT INTO role_bindings (org_id, user_id, role, source) "
                                     "VALUES ('{0}', '{1}', 'admin', 'direct')",
                                     e.org, e.inviter)));
    std::string inserts;
    for (int i = 0; i < kPool; ++i) e.pool.push_back(KORVEL_TRY(Prepare(e, inserts)));
    // Sends the invites as one batch, after the loop has made them all, instead of one call for
    // each.
    return Sql(e.admin_url, inserts);
  });
}

void BM_ClassicSignup(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  for (auto _ : state) {
    size_t i = e.next.fetch_add(1);
    if (i >= e.pool.size()) return state.SkipWithError("the prepared invites ran out");
    const Prepared& p = e.pool[i];
    auto got = Signup(e.core, Context::Background(), p.verified, p.body);
    if (!got.err) return state.SkipWithError(got.err.error().text().c_str());
    // A sign-up that opens no session counts as a failure, so the time is always for one that went
    // the whole way.
    if (got.answer.session.empty()) return state.SkipWithError("no session opened");
  }
  // Counters are added up over the threads, so one thread reports for all: with 8 threads, 150 * 8
  // = 1,200 sign-ups, which kIsRate divides by the elapsed time.
  if (state.thread_index() != 0) return;
  state.counters["signups_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * state.threads(), benchmark::Counter::kIsRate);
}
// The count is fixed because one chosen by the library could outrun the prepared pool.
BENCHMARK(BM_ClassicSignup)
    ->Iterations(kIterations)
    ->Threads(1)
    ->Threads(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The floor: checking one passkey registration, no database.
void BM_VerifyRegistration(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  for (auto _ : state) {
    // The same registration can be checked again and again, because the expected challenge is
    // passed in with it each time.
    auto cred = auth::VerifyRegistration(e.core.Access.RP.id, e.core.Access.RP.origins,
                                         AsBytes(e.registration), e.challenge);
    if (!cred) return state.SkipWithError(cred.error().text().c_str());
    benchmark::DoNotOptimize(cred);
  }
}
BENCHMARK(BM_VerifyRegistration)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace korvel::core
