// What the admin API adds to a read verb over ShowOrg, from 8 clients:
// - a signed call on the remote listener (HTTP on loopback: verification,
//   key lookup, session, counter, dispatch), next to VerifyRequest of the
//   same kind of envelope plus the bare ShowOrg;
// - the same verb on the operator socket, next to the bare ShowOrg.
// Each client signs with its own key and session (a key's counter is its
// own). The "tx" counter is the database transactions one call runs,
// counted by the server with the handler called directly. Needs
// KORVEL_TEST_PG.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "adminapi/routes.h"
#include "adminapi/server.h"
#include "adminapi/verbs.h"
#include "base/encoding.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/random.h"
#include "base/test_ids.h"
#include "core/core.h"
#include "core/org/orgs.h"
#include "core/people/session_length.h"
#include "core_bench_db.h"
#include "net/client.h"
#include "net/server.h"
#include "operator_socket.h"
#include "protocol/envelope.h"
#include "protocol/replay.h"
#include "protocol/testing/signers.h"
#include "protocol/verify.h"
#include "store/db/models_people.h"
#include "store/db/users.h"
#include "store/store.h"

namespace korvel::adminapi {
namespace {

namespace db = store::db;
namespace bench = core::bench;
// Times one read verb through two listeners and two direct baselines, all on one shared Env. Setup
// seeds an org and the clients' rows, starts both listeners over a single Server, then has
// TxPerCall count transactions on separate pools. The benchmark bodies fetch that Env before their
// timed loops, so seeding and counting stay out of the timings. In the signed benchmarks each
// thread picks a Client by its index and draws envelopes from that client's counter, which Setup's
// counted calls have already advanced for the first client.
constexpr int kClients = 8;
constexpr int kCountedCalls = 200;

struct Client {
  std::shared_ptr<protocol::Signer> key;
  std::string kid, token;
  // Shared by everything that signs as this client, so values are not reused between Setup and the
  // benchmarks. The atomic makes Client neither copyable nor movable, which is why Env holds
  // clients through unique_ptr.
  std::atomic<uint64_t> ctr{1};
};

// Declared ahead of its definition because Env's default initializer for server calls it.
Verb ShowVerb();

struct Env {
  core::Core core;
  // Members initialize in declaration order, so core has to stay above server, and org above
  // org_id. The extra verb's noun and verb must match the "bench show" in Envelope and the
  // /v1/admin/bench/show path in the requests.
  Server server{ServerDeps{.Core = core, .Extra = {ShowVerb()}}};
  std::string org = "org_badmin";
  OrgID org_id = ParsedOrg(org);
  std::vector<std::unique_ptr<Client>> clients;
  std::string admin_url, control_url;
  // Destruction runs in reverse order, so this listener goes away before the Server its handler
  // was built on. Keep it declared below server.
  std::unique_ptr<net::HttpServer> remote_srv;
  std::unique_ptr<net::HttpClient> remote;
  bench::OperatorSocket ops;
  double remote_tx = 0, op_tx = 0, bare_tx = 0;
  std::string error;
};

// The read verb: ShowOrg of the call's org.
Verb ShowVerb() {
  Verb v{.noun = "bench",
         .verb = "show",
         .help = "the org",
         .args = {orgArg},
         .role = VerbRole::kViewer};
  // The principal is ignored here: the body does no role check of its own and relies on the role
  // declared above.
  v.Run = [](const Context& ctx, Server& s, Principal, const adminclient::Args& a) -> RunAnswer {
    Result<OrgID> org = ids::Known<OrgID>("org id", adminclient::Str(a, "org"));
    if (!org) return {.answer = {}, .err = Fail(org.error())};
    Result<core::OrgInfo> info = core::ShowOrg(s.core(), ctx, *org);
    if (!info) return {.answer = {}, .err = Fail(info.error())};
    // Going through text turns the OrgInfo into a generic JSON value. BM_BareShowOrg does neither
    // the encoding nor the parsing, so both count as part of what the verb adds.
    Result<boost::json::value> v = json::Parse(json::Marshal(*info));
    if (!v) return {.answer = {}, .err = Fail(v.error())};
    return {.answer = std::move(*v), .err = Ok()};
  };
  return v;
}

// A verb call's envelope from client c, with a fresh nonce and counter.
std::string Envelope(Env& e, Client& c) {
  // The timestamp comes from the same core::Clock that BM_BareVerifyShowOrg verifies against. The
  // counter is post-incremented: a new client's first envelope carries 1, the next 2.
  boost::json::object b{{"op", "admin"},
                        {"pv", 1},
                        {"aud", e.core.ControllerID},
                        {"org", e.org},
                        {"ts", UnixMilli(core::Clock(e.core))},
                        {"nonce", B64UrlEncode(RandomBytes(16))},
                        {"ctr", c.ctr++},
                        {"session", c.token},
                        {"verb", "bench show"},
                        {"args", {{"org", e.org}}}};
  // A sealing failure becomes an empty string, so the error itself is lost and callers see only
  // how the empty body is answered.
  auto env = protocol::Seal(*c.key, "dev-req", json::Marshal(boost::json::value(b)), false);
  return env ? env->Marshal() : std::string();
}

Status Seed(Env& e) {
  KORVEL_TRY(bench::Sql(
      e.admin_url, fmt::format("INSERT INTO org_handles (org_id, handle) VALUES ('{0}', 'badmin');"
                               "INSERT INTO orgs (id, handle, display_name, v6_prefix) VALUES "
                               "('{0}', 'badmin', 'Bench admin', 'fd00:ba::/48');"
                               "INSERT INTO generations (org_id) VALUES ('{0}')",
                               e.org)));
  Time now = core::Clock(e.core);
  for (int i = 0; i < kClients; ++i) {
    auto c = std::make_unique<Client>();
    c->key = protocol::testing::RandomEd25519();
    c->kid = c->key->Public().Kid();
    c->token = B64UrlEncode(RandomBytes(32));
    std::string user = NewID("usr");
    // One chain per client: a user, its admin role in the org, the public key, and an approved
    // device tying key to user. The doubled backslash yields Postgres's \x prefix for a hex bytea
    // literal.
    KORVEL_TRY(bench::Sql(
        e.admin_url,
        fmt::format("INSERT INTO users (id, display_name, home_org, ident) VALUES "
                    "('{0}', 'Person {2}', '{1}', 'p{2}@example.com');"
                    "INSERT INTO role_bindings (org_id, user_id, role, source) VALUES "
                    "('{1}', '{0}', 'admin', 'direct');"
                    "INSERT INTO identity_keys (kid, alg, pub, kind) VALUES "
                    "('{3}', 'ed25519', '\\x{4}', 'tpm');"
                    "INSERT INTO admin_devices (org_id, kid, user_id, status, name) VALUES "
                    "('{1}', '{3}', '{0}', 'approved', 'laptop')",
                    user, e.org, i, c->kid, HexEncode(c->key->Public().Raw))));
    // The row is stored under an id derived from the token, while the envelope carries the token
    // itself. The kid must be that of the key which signs the client's envelopes.
    db::InsertSessionParams p{.id = core::SessionID(c->token),
                              .user_id = user,
                              .org_ids = {e.org},
                              .kid = c->kid,
                              .amr = {"passkey"},
                              .expires_at = now + std::chrono::hours(16),
                              .last_seen = now,
                              .passkey_at = now};
    KORVEL_TRY(e.core.DB->Unscoped(Context::Background(), [&](store::Tx& tx) -> Status {
      return db::InsertSession(Context::Background(), tx, p);
    }));
    e.clients.push_back(std::move(c));
  }
  return Ok();
}

// Transactions per call of fn, run against a Core of its own over a pool
// of its own, less what opening and closing that pool costs.
Result<double> TxPerCall(Env& e, const std::function<Status(Server&)>& fn) {
  // Returns the growth in ended transactions over one whole pool lifetime. The closing read comes
  // after Close and the pause; reading earlier could miss transactions of backends that had not
  // reported yet.
  auto run = [&](int calls) -> Result<int64_t> {
    int64_t before = KORVEL_TRY(bench::Ended(e.admin_url));
    auto st = store::Store::Open(Context::Background(), e.control_url);
    if (!st) return Fail(st.error());
    core::Core c;
    c.DB = std::make_shared<store::Store>(std::move(*st));
    c.ControllerID = e.core.ControllerID;
    Server s(ServerDeps{.Core = c, .Extra = {ShowVerb()}});
    for (int i = 0; i < calls; ++i) KORVEL_TRY(fn(s));
    c.DB->Close();
    // Give the exiting backends time to report.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    int64_t after = KORVEL_TRY(bench::Ended(e.admin_url));
    return after - before;
  };
  // The empty run measures the fixed cost. If it ends 6 transactions and the full run 606, the
  // result is (606 - 6) / 200 = 3. Converting to double before the division keeps fractions, so a
  // difference of 500 gives 2.5.
  int64_t base = KORVEL_TRY(run(0));
  int64_t many = KORVEL_TRY(run(kCountedCalls));
  return static_cast<double>(many - base) / kCountedCalls;
}

Status Expect200(const net::Response& r) {
  if (r.status != 200) return Fail(fmt::format("status {}: {}", r.status, r.body));
  return Ok();
}

net::Request Post(std::string target, std::string body) {
  net::Request r;
  r.method = "POST";
  r.target = std::move(target);
  // Copied from r.target, because the target parameter has already been moved from.
  r.path = r.target;
  r.remote_addr = "127.0.0.1:5000";
  r.body = std::move(body);
  return r;
}

// Needs e.core.DB open on entry, since Seed stores sessions through it. ControllerID has to be set
// before the first envelope, which carries it as its audience, and before TxPerCall, which copies
// it into its own Core.
Status Setup(Env& e, const store::testing::TestDatabase& d) {
  e.admin_url = d.admin_url;
  e.control_url = d.control_url;
  e.core.ControllerID = "ctl_bench1";
  KORVEL_TRY(Seed(e));

  e.remote_srv = std::make_unique<net::HttpServer>(RemoteServerOptions(), DeviceHandler(e.server));
  // Port 0 lets the system choose a free port; the number returned goes into the client's base
  // URL.
  uint16_t port = KORVEL_TRY(e.remote_srv->ListenTcp("127.0.0.1:0"));
  e.remote = std::make_unique<net::HttpClient>(
      net::ClientOptions{.base_url = fmt::format("http://127.0.0.1:{}", port)});
  KORVEL_TRY(bench::ServeOperatorSocket(e.server, "adminapi", e.ops));

  // The counted calls: handlers called directly, by the first client.
  Client& c = *e.clients[0];
  // The separate Core reads the same database, so the seeded session and key are found there. The
  // empty run signs nothing and the full run signs 200 envelopes, leaving this client's counter at
  // 201 for the benchmarks.
  e.remote_tx = KORVEL_TRY(TxPerCall(e, [&](Server& s) -> Status {
    return Expect200(DeviceHandler(s)(Post("/v1/admin/bench/show", Envelope(e, c))));
  }));
  // Doubled braces are fmt escapes; the text comes out as {"args":{"org":"org_badmin"}}.
  std::string op_body = fmt::format(R"({{"args":{{"org":"{}"}}}})", e.org);
  e.op_tx = KORVEL_TRY(TxPerCall(e, [&](Server& s) -> Status {
    return Expect200(OperatorHandler(s)(Post("/v1/admin/bench/show", op_body)));
  }));
  e.bare_tx = KORVEL_TRY(TxPerCall(e, [&](Server& s) -> Status {
    auto info = core::ShowOrg(s.core(), Context::Background(), e.org_id);
    return info ? Ok() : Fail(info.error());
  }));
  return Ok();
}

Env& Shared() { return bench::SharedEnv<Env>(Setup); }

void Report(benchmark::State& state, double tx) {
  state.SetItemsProcessed(state.iterations());
  // Counters are summed over threads, and each thread sets the same value. kAvgThreads divides the
  // sum again: 3 per call on 8 threads gives 24 / 8 = 3.
  state.counters["tx"] = benchmark::Counter(tx, benchmark::Counter::kAvgThreads);
}

void BM_RemoteShowOrg(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  // With 8 threads each has a client to itself, so a client's counters go out in order. With 16,
  // threads 3 and 11 would share one, and their envelopes could arrive out of order though the
  // values stay distinct.
  Client& c = *e.clients[state.thread_index() % kClients];
  for (auto _ : state) {
    // Signing happens inside the timed loop, as it does in BM_BareVerifyShowOrg, so it weighs on
    // both sides of the comparison.
    net::ClientRequest req{
        .method = "POST", .path = "/v1/admin/bench/show", .headers = {}, .body = Envelope(e, c)};
    auto got = e.remote->Do(Context::Background(), req);
    if (!got) return state.SkipWithError(got.error().text().c_str());
    if (Status st = Expect200(*got); !st) return state.SkipWithError(st.error().text().c_str());
  }
  Report(state, e.remote_tx);
}

void BM_BareVerifyShowOrg(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  Client& c = *e.clients[state.thread_index() % kClients];
  // Static, so all threads contend on one cache and it survives from one run of the function to
  // the next.
  static protocol::NonceCache nonces(std::chrono::seconds(240));
  protocol::PublicKey pub = c.key->Public();
  protocol::VerifyOptions opts{
      .lookup = [&](std::string_view) -> Result<protocol::PublicKey> { return pub; },
      .aud = e.core.ControllerID,
      .nonces = &nonces,
      .now = [&] { return core::Clock(e.core); }};
  for (auto _ : state) {
    std::string env = Envelope(e, c);
    protocol::Verification v = protocol::VerifyRequest(env, "admin", opts);
    if (!v.status) return state.SkipWithError(v.status.error().text().c_str());
    auto info = core::ShowOrg(e.core, Context::Background(), e.org_id);
    if (!info) return state.SkipWithError(info.error().text().c_str());
    benchmark::DoNotOptimize(info->id);
  }
  Report(state, e.bare_tx);
}

void BM_OperatorShowOrg(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  // Built once outside the loop, since an operator call carries no nonce, counter or signature
  // that would have to change.
  std::string body = fmt::format(R"({{"args":{{"org":"{}"}}}})", e.org);
  for (auto _ : state) {
    net::ClientRequest req{
        .method = "POST", .path = "/v1/admin/bench/show", .headers = {}, .body = body};
    auto got = e.ops.client->Do(Context::Background(), req);
    if (!got) return state.SkipWithError(got.error().text().c_str());
    if (Status st = Expect200(*got); !st) return state.SkipWithError(st.error().text().c_str());
  }
  Report(state, e.op_tx);
}

void BM_BareShowOrg(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  for (auto _ : state) {
    auto info = core::ShowOrg(e.core, Context::Background(), e.org_id);
    if (!info) return state.SkipWithError(info.error().text().c_str());
    benchmark::DoNotOptimize(info->id);
  }
  Report(state, e.bare_tx);
}

// Wall time is what counts here: much of a call is spent waiting on the server and the database,
// which the calling thread's CPU time would not show. The thread count is tied to the number of
// seeded clients.
BENCHMARK(BM_RemoteShowOrg)->Threads(kClients)->UseRealTime();
BENCHMARK(BM_BareVerifyShowOrg)->Threads(kClients)->UseRealTime();
BENCHMARK(BM_OperatorShowOrg)->Threads(kClients)->UseRealTime();
BENCHMARK(BM_BareShowOrg)->Threads(kClients)->UseRealTime();

}  // namespace
}  // namespace korvel::adminapi
