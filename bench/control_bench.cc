// The running control role, against a real `korvel control` with its
// signer and a scratch database (KORVEL_TEST_PG):
// - an operator read verb (org list) over the admin socket, next to a bare
//   request to a local-socket HTTP listener whose handler does nothing:
//   what the admin API's route, dispatch and verb add to the socket's cost;
// - the start-up, from process start to the start line on a migrated
//   database, next to a `korvel version` process in the same run.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "base/file.h"
#include "control/test_control_fixture.h"
#include "net/client.h"
#include "net/server.h"
#include "signer/testing/harness.h"
#include "store/testing/fixture.h"
#include "tpm/testing/swtpm.h"

namespace korvel::control {
namespace {

// Four benchmarks share one environment, which Shared builds on first use and keeps until the
// process exits. Setup fills it in dependency order: TPM emulator, database, signer, configuration
// file, control process, then the bare listener and the two clients. A failed step ends up as text
// in the environment's error, which a benchmark checks before it touches a member. The two request
// benchmarks send the same POST over local sockets, while the two process benchmarks take their
// own clock readings.
constexpr std::string_view kStart = "korvel control ctl_test: device API on ";

struct Env {
  std::unique_ptr<tpm::testing::SwTPM> tpm;
  std::optional<store::testing::TestDatabase> db;
  std::unique_ptr<signer::testing::SignerHarness> signer;
  std::string dir, config;
  std::unique_ptr<testing::ControlProcess> control;
  std::unique_ptr<net::HttpServer> bare;
  std::unique_ptr<net::HttpClient> admin, plain;
  // Empty once Setup has succeeded. Otherwise the members that the failed step and later ones
  // would have filled are still null, so nothing may be dereferenced before this is checked.
  std::string error;
};

Status Setup(Env& e) {
  // Tested first, so that a run without a database stops before any helper process is started.
  if (store::testing::ServerUrl().empty()) return Fail("KORVEL_TEST_PG is not set");
  e.tpm = KORVEL_TRY(tpm::testing::SwTPM::Start());
  e.db = KORVEL_TRY(store::testing::NewDatabase());
  e.signer = KORVEL_TRY(signer::testing::SignerHarness::Make(e.db->signer_url, *e.tpm));
  // The signer is initialised in its new database before it is started, and a non-zero exit ends
  // the setup with the command's error output.
  if (auto init = e.signer->Run({"init"}); init.code != 0) return Fail("signer init: " + init.err);
  KORVEL_TRY(e.signer->Start());
  e.dir = tpm::testing::MakeTempDir("korvel-control-bench-");
  e.config = e.dir + "/control.json";
  // The doubled braces are fmt's escapes for literal ones. The file holds only the name of the
  // variable with the database URL; the URL itself goes into the child's environment below. Port 0
  // lets the kernel pick a free port, so the second instance of BM_StartUpToStartLine can run
  // beside this one.
  KORVEL_TRY(WriteFileDurable(
      e.config,
      fmt::format(R"({{"db_url_env": "{}", "controller_id": "ctl_test", "listen": "127.0.0.1:0",)"
                  R"( "admin_socket": "{}/admin.sock", "signer_socket": "{}"}})",
                  testing::kDBEnv, e.dir, e.signer->config.socket),
      0600));
  e.control =
      testing::ControlProcess::Start(e.config, e.dir, {{testing::kDBEnv, e.db->control_url}});
  // The awaited prefix contains ctl_test, so it must agree with controller_id in the file above.
  if (!e.control->WaitLine(kStart)) return Fail("korvel control: " + e.control->Err());
  e.admin = std::make_unique<net::HttpClient>(
      net::ClientOptions{.base_url = "http://admin", .unix_socket = e.dir + "/admin.sock"});

  // The handler returns a default Response, and BM_BareSocketRequest counts on its status being
  // 200.
  e.bare = std::make_unique<net::HttpServer>(net::ServerOptions{},
                                             [](const net::Request&) { return net::Response{}; });
  KORVEL_TRY(e.bare->ListenUnix(e.dir + "/bare.sock"));
  e.plain = std::make_unique<net::HttpClient>(
      net::ClientOptions{.base_url = "http://bare", .unix_socket = e.dir + "/bare.sock"});
  return Ok();
}

// The static initialiser runs once, so a failed setup isn't tried again: later benchmarks skip
// with the same text.
Env& Shared() {
  static Env* e = [] {
    auto* env = new Env();
    if (Status st = Setup(*env); !st) env->error = st.error().text();
    return env;
  }();
  return *e;
}

net::ClientRequest Post(std::string path, std::string body) {
  net::ClientRequest req{.method = "POST", .path = std::move(path), .body = std::move(body)};
  req.headers.Set("Content-Type", "application/json");
  return req;
}

void BM_OperatorOrgList(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  // Built outside the loop, so the timing covers sending and answering but not assembling the
  // request.
  net::ClientRequest req = Post("/v1/admin/org/list", R"({"args": {}})");
  for (auto _ : state) {
    Result<net::Response> got = e.admin->Do(Context::Background(), req);
    // Without a response there is only the transport's error text; with a status other than 200,
    // the body explains the refusal.
    if (!got || got->status != 200)
      return state.SkipWithError(got ? got->body.c_str() : got.error().text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BareSocketRequest(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  net::ClientRequest req = Post("/v1/admin/org/list", R"({"args": {}})");
  for (auto _ : state) {
    Result<net::Response> got = e.plain->Do(Context::Background(), req);
    if (!got || got->status != 200) return state.SkipWithError("bare request failed");
  }
  state.SetItemsProcessed(state.iterations());
}

// One more `korvel control` on the same (migrated) database and signer,
// timed to its start line, then interrupted.
void BM_StartUpToStartLine(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  // A directory of its own gives this instance a different admin.sock from the one that is already
  // serving. Apart from that path its configuration equals Setup's.
  std::string dir = e.dir + "/again";
  std::filesystem::create_directories(dir);
  std::string cfg = e.dir + "/again.json";
  if (!WriteFileDurable(
          cfg,
          fmt::format(
              R"({{"db_url_env": "{}", "controller_id": "ctl_test", "listen": "127.0.0.1:0",)"
              R"( "admin_socket": "{}/admin.sock", "signer_socket": "{}"}})",
              testing::kDBEnv, dir, e.signer->config.socket),
          0600))
    return state.SkipWithError("config");
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto p = testing::ControlProcess::Start(cfg, dir, {{testing::kDBEnv, e.db->control_url}});
    if (!p->WaitLine(kStart, std::chrono::seconds(30)))
      return state.SkipWithError(p->Err().c_str());
    // The time is taken before the interrupt, so shutting down isn't part of the start-up figure.
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (p->Interrupt() != 0) return state.SkipWithError("interrupt");
  }
}

void BM_VersionProcess(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    // Timed until the process has exited, whereas the start-up benchmark stops its clock at a
    // printed line.
    auto p = testing::ControlProcess::Run({"version"}, e.dir, {});
    if (p->Wait(std::chrono::seconds(30)) != 0) return state.SkipWithError("korvel version");
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
}

// The answer is computed in another process, so wall time is reported: this thread's CPU time
// would leave that work out.
BENCHMARK(BM_OperatorOrgList)->UseRealTime();
BENCHMARK(BM_BareSocketRequest)->UseRealTime();
// With manual time the library reports what SetIterationTime was given. The fixed count of 10
// keeps it from repeating these slow process starts until a minimum time is reached.
BENCHMARK(BM_StartUpToStartLine)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VersionProcess)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvel::control
