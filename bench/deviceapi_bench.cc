// Check-ins of an org's fleet whose documents are unchanged: 1,000 active
// endpoints of one org, each with its own Ed25519 key, checking in from 16
// concurrent clients through the device API on loopback, every answer
// sealed by the real `korvel signer` (swtpm). Each machine has been issued
// its certificate and holds its documents, so an answer carries no document
// and costs one seal. Beside it, pgbench -N (postgresql's own) on the same
// cluster with the same client count, in a database of its own.
//
// Counters of BM_Checkin: "tx" is the database transactions of one
// check-in (control's and the signer's, from the database's own count,
// against a server over a pool of its own), "signer" the signer calls of
// one check-in (through a counting relay in front of the signer's socket),
// "signer_tx" the transactions of one answer seal alone.
// Needs swtpm and KORVEL_TEST_PG.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/gcc_warnings.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/random.h"
#include "base/test_ids.h"
#include "core/access/init_access.h"
#include "core/access/tech_live.h"
#include "core/core.h"
#include "core/docs/render.h"
#include "core/edge/init_edge.h"
#include "core/fleet/codes.h"
#include "core/org/create.h"
#include "core/ports/releases.h"
#include "core/release/failures.h"
#include "core/release/offers.h"
#include "core_bench_db.h"
#include "core_signer.h"
#include "deviceapi/server.h"
#include "net/client.h"
#include "net/server.h"
#include "protocol/client/client.h"
#include "protocol/codes.h"
#include "protocol/records.h"
#include "protocol/replay.h"
#include "protocol/testing/signers.h"
#include "protocol/trust.h"
#include "signer/rpc/client.h"
#include "signer/rpc/controller_signer.h"
#include "store/db/orgs.h"
#include "store/store.h"
#include "store/testing/fixture.h"

namespace korvel::deviceapi {
namespace {

namespace bench = core::bench;
constexpr int kDevices = 1000;
constexpr int kClients = 16;
constexpr int kCounted = 200;
constexpr int kPgbenchSeconds = 15;

using bench::Die;

struct Machine {
  std::shared_ptr<protocol::Ed25519Signer> key;
  std::shared_ptr<protocol::DeviceCounter> counter = std::make_shared<protocol::DeviceCounter>(0);
  std::unique_ptr<protocol::client::Client> client;
  protocol::Have have;  // what it holds after its first check-in
};

// A control side: a core over a pool of its own, initialised as the
// control role does, and the device API on loopback.
struct Control {
  core::Core core;
  std::unique_ptr<Server> server;
  std::unique_ptr<net::HttpServer> http;
  std::string base;

  KORVEL_GCC_IGNORE("-Wmaybe-uninitialized")  // g++ 12 misreads the wiring's cleanup
  void Start(const std::string& control_url, const std::string& controller_id,
             signer::Client signer) {
    bench::OpenCore(core, control_url, std::move(signer),
                    {.controller_id = controller_id,
                     .urls = {"https://control.example"},
                     .store = {.session_params = store::ControlSession()},
                     .parts = {core::InitAccess, core::InitEdge}});
    server = std::make_unique<Server>(ServerDeps{.Core = core});
    http = std::make_unique<net::HttpServer>(DeviceServerOptions(), Handler(*server));
    auto port = http->ListenTcp("127.0.0.1:0");
    if (!port) Die("listen", port.error());
    base = fmt::format("http://127.0.0.1:{}", *port);
  }
  KORVEL_GCC_IGNORE_END
  void Stop() {
    http->Close();
    core.DB->Close();
  }
};

// Forwards every request to the signer's control socket and counts them.
struct SignerRelay {
  std::atomic<int64_t> calls{0};
  std::shared_ptr<net::HttpClient> to;
  std::unique_ptr<net::HttpServer> http;
  std::string socket;

  void Start(const std::string& signer_socket, const std::string& dir) {
    to = std::make_shared<net::HttpClient>(
        net::ClientOptions{.base_url = "http://signer", .unix_socket = signer_socket});
    http = std::make_unique<net::HttpServer>(net::ServerOptions{}, [this](const net::Request& r) {
      ++calls;
      net::ClientRequest req{.method = r.method, .path = r.target, .headers = r.headers};
      req.body = r.body;
      auto got = to->Do(r.ctx, req);
      if (!got) return net::Response{.status = 502, .body = got.error().text()};
      return *got;
    });
    socket = dir + "/relay.sock";
    if (Status st = http->ListenUnix(socket); !st) Die("relay", st.error());
  }
};

struct Env : bench::RealSigner {
  Control control;
  std::shared_ptr<net::HttpClient> transport;
  std::string org;
  int64_t epoch = 0;
  protocol::TrustState trust;
  std::vector<std::unique_ptr<Machine>> machines;
  std::vector<std::string> devices;  // their device ids, in the same order
  double tx_per_checkin = 0, signer_per_checkin = 0, tx_per_seal = 0;
};

std::unique_ptr<protocol::client::Client> ClientFor(Env& e, Machine& m, const std::string& base,
                                                    protocol::TrustState trust) {
  return std::make_unique<protocol::client::Client>(protocol::client::ClientConfig{
      .HTTP = e.transport,
      .BaseURL = base,
      .Key = m.key,
      .Counter = m.counter,
      .Org = e.org,
      .Aud = e.control.core.ControllerID,
      .Trust = std::move(trust),
  });
}

// One check-in of the machine through client, reporting what it holds.
Result<protocol::client::ClientResult> Checkin(protocol::client::Client& client,
                                               const protocol::Have& have) {
  protocol::CheckinReq r;
  static_cast<protocol::ReqCommon&>(r) = client.Common(protocol::kOpCheckin);
  r.have = have;
  protocol::client::ClientOutcome out = client.Do(Context::Background(), protocol::kOpCheckin, r);
  if (!out.status) return Fail(out.status.error());
  return std::move(*out.result);
}

// The org's trust state as its machines pin it.
protocol::TrustState PinnedTrust(Env& e) {
  Bytes env;
  Status st = e.control.core.DB->InOrg(Context::Background(), e.org, [&](store::Tx& tx) -> Status {
    auto row = store::db::GetCurrentTrustDoc(Context::Background(), tx, tx.Org());
    if (!row) return Fail(row.error());
    env = row->envelope;
    e.epoch = row->epoch;
    return Ok();
  });
  if (!st) Die("trust document", st.error());
  auto parsed = protocol::ParseTrustDoc(AsText(env));
  if (!parsed) Die("trust document", parsed.error());
  protocol::TrustState trust{.org = e.org, .pinned_anchor = parsed->doc.anchor.kid};
  auto ev = trust.Evaluate(AsText(env), Now());
  if (!ev) Die("trust document", ev.error());
  return ev->state;
}

// Keys and active devices as enrolment by one device code leaves them.
void SeedFleet(Env& e) {
  const Context& ctx = Context::Background();
  Result<OrgID> org = ids::Known<OrgID>("org id", e.org);
  if (!org) Die("org", org.error());
  auto minted = core::MintCode(e.control.core, ctx,
                               {.org = *org,
                                .kind = "device",
                                .Actor = "operator:local",
                                .ActorRole = core::CallerRole::Operator()});
  if (!minted) Die("code", minted.error());
  auto hash = protocol::HashCode(minted->code);
  if (!hash) Die("code", hash.error());
  const std::string code_hex = HexEncode(*hash);
  std::string keys, devices;
  for (int i = 0; i < kDevices; ++i) {
    auto m = std::make_unique<Machine>();
    m->key = protocol::testing::RandomEd25519();
    protocol::PublicKey pub = m->key->Public();
    keys += fmt::format("{}('{}', '{}', '\\x{}')", i ? "," : "", pub.Kid(), pub.Alg,
                        HexEncode(pub.Raw));
    e.devices.push_back(NewID("dev"));
    devices += fmt::format("{}('{}', '{}', 'd{}', '\\x{}'::bytea, {})", i ? "," : "",
                           e.devices.back(), pub.Kid(), i, HexEncode(RandomBytes(32)), i + 16);
    e.machines.push_back(std::move(m));
  }
  Status st = bench::Sql(
      e.db.admin_url,
      fmt::format("INSERT INTO identity_keys (kid, alg, pub) VALUES {0};"
                  "INSERT INTO devices (id, org_id, kid, kind, name, status, v6_addr, host_pub, "
                  "join_code) SELECT v.id, o.id, v.kid, 'endpoint', v.name, 'active', "
                  "set_masklen(network(o.v6_prefix) + v.n, 128), v.host_pub, '\\x{2}' "
                  "FROM orgs o, (VALUES {1}) v(id, kid, name, host_pub, n) WHERE o.id = '{3}';"
                  "UPDATE join_codes SET used = 1 WHERE hash = '\\x{2}'",
                  keys, devices, code_hex, e.org));
  if (!st) Die("seed", st.error());
}

// Runs fn(machine index) for every machine from kClients threads. The
// first failure ends the run once every thread has stopped: exiting from a
// worker would run the exit handlers under the others.
void EachMachine(Env& e, const std::function<Status(size_t)>& fn) {
  std::vector<std::thread> threads;
  std::atomic<bool> failed = false;
  std::mutex mu;
  std::optional<std::pair<size_t, Error>> first;
  for (int t = 0; t < kClients; ++t)
    threads.emplace_back([&, t] {
      for (size_t i = t; i < e.machines.size() && !failed; i += kClients)
        if (Status st = fn(i); !st) {
          std::lock_guard lock(mu);
          if (!first) first.emplace(i, st.error());
          failed = true;
        }
    });
  for (std::thread& th : threads) th.join();
  if (first) Die(fmt::format("machine {}", first->first), first->second);
}

// The first check-in issues each machine its certificate and hands it its
// documents; the second reports them back and must get none.
void Warm(Env& e) {
  EachMachine(e, [&](size_t i) -> Status {
    Machine& m = *e.machines[i];
    protocol::client::ClientResult first =
        KORVEL_TRY(Checkin(*m.client, protocol::Have{.trust = e.epoch}));
    auto opened = KORVEL_TRY(m.client->OpenDocs(first));
    m.have.trust = e.epoch;
    for (const auto& [kind, doc] : opened.docs) {
      if (kind == "cert") m.have.cert = doc.fp;
      if (kind == "config") m.have.config = doc.fp;
      if (kind == "names") m.have.names = doc.fp;
    }
    protocol::client::ClientResult again = KORVEL_TRY(Checkin(*m.client, m.have));
    if (!again.docs.empty()) return Fail(fmt::format("{} documents changed", again.docs.size()));
    return Ok();
  });
}

// A small answer as the frame seals it.
std::string AnswerBody() {
  return json::Marshal(protocol::Resp{
      .pv = 1, .req = B64UrlEncode(RandomBytes(32)), .ts = UnixMilli(Now()), .status = "active"});
}

// Transactions and signer calls of kCounted check-ins against a control
// of their own, less what starting and stopping that control costs.
void Count(Env& e) {
  // Idle backends (the signer's) report their counts within 10 s: wait that
  // long before each reading, so that each run sees only its own.
  auto ended = [&] {
    std::this_thread::sleep_for(std::chrono::seconds(11));
    auto n = bench::Ended(e.db.admin_url);
    if (!n) Die("stats", n.error());
    return *n;
  };
  auto run = [&](int calls) -> std::pair<int64_t, int64_t> {
    int64_t before = ended();
    SignerRelay relay;
    relay.Start(e.signer->config.socket, e.signer->dir);
    Control c;
    c.Start(e.db.control_url, e.control.core.ControllerID, signer::UnixClient(relay.socket));
    for (int i = 0; i < calls; ++i) {
      Machine& m = *e.machines[i % e.machines.size()];
      auto client = ClientFor(e, m, c.base, m.client->TrustSnapshot());
      auto got = Checkin(*client, m.have);
      if (!got) Die("counted check-in", got.error());
      if (!got->docs.empty()) Die("counted check-in", NewError("documents changed"));
    }
    c.Stop();
    int64_t signer_calls = relay.calls;
    relay.http->Close();
    return {ended() - before, signer_calls};
  };
  // The signer's own share: transactions of answer seals alone.
  auto seals = [&](int calls) -> int64_t {
    int64_t before = ended();
    std::string body = AnswerBody();
    for (int i = 0; i < calls; ++i)
      if (auto env = core::CtlSigner(e.control.core)
                         .Seal(Context::Background(), "ctl-resp", AsBytes(body));
          !env)
        Die("seal", env.error());
    return ended() - before;
  };
  auto [base_tx, base_calls] = run(0);
  auto [tx, calls] = run(kCounted);
  e.tx_per_checkin = double(tx - base_tx) / kCounted;
  e.signer_per_checkin = double(calls - base_calls) / kCounted;
  e.tx_per_seal = double(seals(kCounted) - seals(0)) / kCounted;
}

Env* g_env = nullptr;  // for the exit handler

Env& Shared() {
  static Env* env = [] {
    auto* e = g_env = new Env;
    const Context& ctx = Context::Background();
    bench::StartSigner(*e);
    e->control.Start(e->db.control_url, "ctl_bench1", e->signer->Control());
    std::atexit([] { g_env->control.Stop(); });  // runs before the signer's own handler
    e->transport = std::make_shared<net::HttpClient>(net::ClientOptions{});
    auto org = core::CreateOrg(
        e->control.core, ctx, {.handle = "bcheckin", .Actor = "operator:local", .OwnerLess = true});
    if (!org) Die("org", org.error());
    e->org = org->id;
    e->trust = PinnedTrust(*e);
    SeedFleet(*e);
    for (auto& m : e->machines) m->client = ClientFor(*e, *m, e->control.base, e->trust);
    Warm(*e);
    Count(*e);
    return e;
  }();
  return *env;
}

void BM_Checkin(benchmark::State& state) {
  Env& e = Shared();
  size_t i = state.thread_index();
  for (auto _ : state) {
    Machine& m = *e.machines[i];
    auto got = Checkin(*m.client, m.have);
    if (!got) return state.SkipWithError(got.error().text().c_str());
    if (!got->docs.empty()) return state.SkipWithError("documents changed");
    i += kClients;
    if (i >= e.machines.size()) i = state.thread_index();
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    state.counters["tx"] = e.tx_per_checkin;
    state.counters["signer"] = e.signer_per_checkin;
    state.counters["signer_tx"] = e.tx_per_seal;
  }
}

// The same check-ins with the release offers resolved for every answer
// (ResolveDevice): a 64-release ladder, floors reached on every ring, an
// override of the org on main and two halted versions. Against
// BM_Checkin, the cost of the offer on a check-in.
void SeedOffers(Env& e) {
  Time now = Now();
  auto at = [&](int64_t h) { return FormatRFC3339(now + std::chrono::hours(h)); };
  std::string rels;
  for (int i = 0; i < 64; ++i) {
    bool agent = i % 2 == 0;
    std::string v = agent ? fmt::format("3.0.{}", i) : fmt::format("1.2.{}-korvel.1", i);
    std::string c = agent ? "agent" : "dadaze";
    if (!rels.empty()) rels += ",";
    rels += fmt::format(
        R"({{"component":"{0}","version":"{1}","manifest_url":"https://rel.example/{0}/{1}/)"
        R"(manifest.json","security":false,"rings":{{"canary":"{2}","early":"{2}","main":"{3}",)"
        R"("late":"{4}"}}}})",
        c, v, at(-300 + i), at(-200 + i), at(-100 + i));
  }
  std::string doc = fmt::format(
      R"({{"type":"korvel-ladder","spec":1,"version":1,"issued_at":"{}","expires_at":"{}",)"
      R"("releases":[{}],"beta":[{{"component":"agent","version":"3.1.0",)"
      R"("manifest_url":"https://rel.example/agent/beta"}}]}})",
      at(-24), at(24 * 30), rels);
  std::string sql = fmt::format(
      "INSERT INTO release_ladder (version, doc, sig, expires_at) VALUES (1, convert_to('{}', "
      "'UTF8'), '\\x00', now() + interval '30 days');",
      doc);
  for (int i = 0; i < 4; ++i)
    sql += fmt::format(
        "INSERT INTO release_floor (component, version, manifest_url, canary_at, early_at, "
        "main_at, late_at, ladder_version) VALUES ('agent', '3.0.{0}', "
        "'https://rel.example/floor/{0}', '{1}', '{1}', '{1}', '{1}', 1);",
        10 + i, at(-500));
  sql += fmt::format(
      "INSERT INTO release_overrides (org_id, component, ring, version, manifest_url, "
      "signing_level, expires_at) VALUES ('{0}', 'agent', 'main', '3.0.8', "
      "'https://rel.example/pin', 'release', now() + interval '1 day'), ('{0}', 'dadaze', "
      "'early', '1.2.9-korvel.1', 'https://rel.example/pin', 'canary', now() + interval '1 "
      "day');"
      "INSERT INTO release_halts (component, version, halted_by) VALUES ('agent', '3.0.62', "
      "'bench'), ('dadaze', '1.2.63-korvel.1', 'bench');",
      e.org);
  if (Status st = bench::Sql(e.db.admin_url, sql); !st) Die("offers", st.error());
  e.control.core.Releases = std::make_shared<core::CoreReleases>();
}

void BM_CheckinOffered(benchmark::State& state) {
  Env& e = Shared();
  static const bool seeded = [&] {
    SeedOffers(e);
    return true;
  }();
  (void)seeded;
  size_t i = state.thread_index();
  for (auto _ : state) {
    Machine& m = *e.machines[i];
    auto got = Checkin(*m.client, m.have);
    if (!got) return state.SkipWithError(got.error().text().c_str());
    if (!got->docs.empty()) return state.SkipWithError("documents changed");
    if (!got->update || !got->update->agent) return state.SkipWithError("no agent offer");
    i += kClients;
    if (i >= e.machines.size()) i = state.thread_index();
  }
  state.SetItemsProcessed(state.iterations());
}

// Beside it, the two largest parts of one check-in from the same 16
// clients: the answer's seal through the signer, and the render of the
// device's documents (RenderDevice), each alone.
void BM_SealAnswer(benchmark::State& state) {
  Env& e = Shared();
  std::string body = AnswerBody();
  for (auto _ : state) {
    auto env =
        core::CtlSigner(e.control.core).Seal(Context::Background(), "ctl-resp", AsBytes(body));
    if (!env) return state.SkipWithError(env.error().text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RenderDevice(benchmark::State& state) {
  Env& e = Shared();
  for (auto _ : state) {
    core::Snapshot snap;
    if (Status st = core::RenderDevice(e.control.core, Context::Background(), ParsedOrg(e.org),
                                       ParsedDevice(e.devices[state.thread_index()]), {}, snap);
        !st)
      return state.SkipWithError(st.error().text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

// The newest pgbench of the installed PostgreSQL.
std::string Pgbench() {
  std::string best;
  std::error_code ec;
  for (const auto& d : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
    std::string p = (d.path() / "bin" / "pgbench").string();
    if (std::filesystem::exists(p) && p > best) best = p;
  }
  return best;
}

// pgbench -N on a database of its own on the same cluster: its rate (tps
// without the connection time) as the counter "tps".
void BM_PgbenchN(benchmark::State& state) {
  std::string pgbench = Pgbench();
  if (pgbench.empty()) return state.SkipWithError("no pgbench");
  if (store::testing::ServerUrl().empty()) return state.SkipWithError("KORVEL_TEST_PG is not set");
  auto d = store::testing::NewEmptyDatabase();
  if (!d) return state.SkipWithError(d.error().text().c_str());
  std::string url = d->admin_url;
  double tps = 0;
  for (auto _ : state) {
    std::string init = fmt::format("'{}' -i -q -s {} '{}' >/dev/null 2>&1", pgbench, kClients, url);
    if (std::system(init.c_str()) != 0) return state.SkipWithError("pgbench -i failed");
    std::string run = fmt::format("'{}' -n -N -c {} -j {} -T {} '{}' 2>/dev/null", pgbench,
                                  kClients, kClients, kPgbenchSeconds, url);
    FILE* p = popen(run.c_str(), "r");
    if (!p) return state.SkipWithError("pgbench failed to start");
    char line[512];
    while (fgets(line, sizeof line, p))
      if (std::string_view(line).starts_with("tps = ")) tps = std::atof(line + 6);
    if (pclose(p) != 0 || tps == 0) return state.SkipWithError("pgbench failed");
  }
  state.counters["tps"] = tps;
  (void)store::testing::DropDatabase(*d);
}

BENCHMARK(BM_Checkin)->Threads(kClients)->UseRealTime()->MinTime(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckinOffered)
    ->Threads(kClients)
    ->UseRealTime()
    ->MinTime(10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SealAnswer)
    ->Threads(kClients)
    ->UseRealTime()
    ->MinTime(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderDevice)
    ->Threads(kClients)
    ->UseRealTime()
    ->MinTime(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PgbenchN)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace korvel::deviceapi
