// What verifying a step-up costs: VerifyStepUp of a fresh ticket (burn,
// session, passkey check with its counter write, SSO lookups, the audit
// line and the window stamp) next to the bare auth::VerifyAssertion of the
// same kind of assertion against a credential held in memory. Each
// VerifyStepUp iteration issues and signs its ticket with the timer
// paused. Needs KORVEL_TEST_PG.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/passkey.h"
#include "auth/testing/authenticator.h"
#include "base/encoding.h"
#include "base/ids.h"
#include "base/random.h"
#include "core/access/init_access.h"
#include "core/core.h"
#include "core/identity/people.h"
#include "core/people/session_length.h"
#include "core/stepup/stepup.h"
#include "core_bench_db.h"
#include "store/db/models_people.h"
#include "store/db/users.h"
#include "store/store.h"
#include "store/testing/fixture.h"

namespace korvel::core {
namespace {

namespace db = store::db;
using auth::testing::kTestOrigin;
using auth::testing::kTestRpId;

struct Env {
  Core core;
  std::string org = "org_bstepup";
  std::string user, kid, token;
  std::optional<OrgID> org_id;  // org and kid, parsed where Seed makes them
  std::optional<KeyID> key_id;
  // Seed stores this authenticator's public key, so the assertions that both benchmarks make with
  // it match the credential.
  std::unique_ptr<auth::testing::SoftAuthenticator> authn;
  std::string error;
};

// Writes one person with a home org, an approved admin device, a passkey and a session. The
// benchmark presents the token, kid and org made here together, so the rows have to name the same
// user and key.
Status Seed(Env& e, const std::string& admin_url) {
  e.user = NewID("usr");
  // 12 characters and 15 more make 27: a k and 26 of [a-z2-7].
  e.kid = "kbenchstepup" + std::string(15, 'a');
  // Both ids are parsed before anything is inserted, so a malformed one ends the set-up with its
  // own error and leaves no rows behind.
  e.org_id = KORVEL_TRY(ids::Known<OrgID>("org id", e.org));
  e.key_id = KORVEL_TRY(ids::Known<KeyID>("key id", e.kid));
  KORVEL_TRY(bench::Sql(
      admin_url,
      fmt::format("INSERT INTO org_handles (org_id, handle) VALUES ('{0}', 'bstepup');"
                  "INSERT INTO orgs (id, handle, display_name, v6_prefix) VALUES "
                  "('{0}', 'bstepup', 'Bench step-up', 'fd00:b6::/48');"
                  "INSERT INTO generations (org_id) VALUES ('{0}');"
                  "INSERT INTO users (id, display_name, home_org, ident) VALUES "
                  "('{1}', 'Person', '{0}', 'p@example.com');"
                  "INSERT INTO role_bindings (org_id, user_id, role, source) VALUES "
                  "('{0}', '{1}', 'admin', 'direct');"
                  "INSERT INTO identity_keys (kid, alg, pub) VALUES ('{2}', 'ed25519', '\\x01');"
                  "INSERT INTO admin_devices (org_id, kid, user_id, status, name) VALUES "
                  "('{0}', '{2}', '{1}', 'approved', 'laptop')",
                  e.org, e.user, e.kid)));
  e.authn = std::make_unique<auth::testing::SoftAuthenticator>();
  auth::Credential cred{.ID = e.authn->credential_id(),
                        .PublicKey = e.authn->CoseKey(),
                        .AAGUID = e.authn->aaguid(),
                        .AttFmt = "none"};
  Time now = Clock(e.core);
  // The raw token is kept for the calls; the row gets SessionID(token).
  e.token = B64UrlEncode(RandomBytes(32));
  db::InsertSessionParams p{.id = SessionID(e.token),
                            .user_id = e.user,
                            .org_ids = {e.org},
                            .kid = e.kid,
                            .amr = {"passkey"},
                            .expires_at = now + std::chrono::hours(16),
                            .last_seen = now};
  // The passkey and the session go in through one transaction, and a failed passkey insert returns
  // before the session is tried.
  return e.core.DB->Unscoped(Context::Background(), [&](store::Tx& tx) -> Status {
    KORVEL_TRY(insertPasskey(Context::Background(), tx,
                             KORVEL_TRY(ids::Known<PersonID>("person id", e.user)), cred,
                             "bench key"));
    return db::InsertSession(Context::Background(), tx, p);
  });
}

Env& Shared() {
  return bench::SharedEnv<Env>([](Env& e, const store::testing::TestDatabase& d) {
    // These are the test authenticator's own relying party id and origin; its assertions would not
    // verify against others. They are set before InitAccess runs.
    e.core.Access.RP = {.id = std::string(kTestRpId), .origins = {std::string(kTestOrigin)}};
    InitAccess(e.core);
    return Seed(e, d.admin_url);
  });
}

void BM_VerifyStepUp(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  const Context ctx = Context::Background();
  for (auto _ : state) {
    state.PauseTiming();
    // A ticket is burnt by its use, so each iteration needs a new one. It is issued for this
    // session, device and org and for one verb with one arguments hash.
    Result<StepUpTicket> t = IssueStepUp(e.core, ctx, e.token, *e.key_id, *e.org_id,
                                         {.verb = "device revoke", .args_hash = "h1"}, "revoke");
    if (!t) return state.SkipWithError(t.error().text().c_str());
    // The challenge arrives as base64url text and is decoded first, because the authenticator
    // signs over the raw bytes.
    StepUpProof proof{.ticket = t->Ticket,
                      .assertion = {e.authn->Assert(*B64UrlDecode(t->Challenge))}};
    state.ResumeTiming();
    // The verb and hash repeat what the ticket was issued for, "device revoke" and "h1", so the
    // two calls have to be changed together.
    auto roles =
        VerifyStepUp(e.core, ctx, e.token, *e.key_id, *e.org_id, "device revoke", "h1", &proof);
    if (!roles) return state.SkipWithError(roles.error().text().c_str());
  }
}
// Wall time, so that waiting on the database counts, in the same unit as the bare check for direct
// comparison.
BENCHMARK(BM_VerifyStepUp)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BareVerifyAssertion(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  // One challenge and one assertion, made before the loop, serve every iteration, so signing isn't
  // timed. The assertion can be repeated because nothing here changes cred between checks.
  Bytes challenge = RandomBytes(32);
  std::string assertion = e.authn->Assert(challenge);
  auth::Credential cred{
      .ID = e.authn->credential_id(), .PublicKey = e.authn->CoseKey(), .UserID = e.user};
  // Ignores the id it is asked for, as there is only one credential, and answers with a copy from
  // memory, so this figure holds no database read.
  auth::CredentialLookup lookup = [&](std::span<const uint8_t>) {
    return Result<std::optional<auth::Credential>>(cred);
  };
  std::vector<std::string> origins = {std::string(kTestOrigin)};
  for (auto _ : state) {
    auto a = auth::VerifyAssertion(kTestRpId, origins, AsBytes(assertion), lookup, challenge);
    if (!a) return state.SkipWithError(a.error().text().c_str());
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_BareVerifyAssertion)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace korvel::core
