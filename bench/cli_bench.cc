// What the command-line client costs, each command a child process of the
// real `korvel`:
// - `korvel help --json` (every local command probed for its flags, no
//   cache) next to `korvel version`;
// - an operator read verb (`org list`) through `korvel ... --socket` next to
//   the same request from an in-process net client on the same operator
//   socket: the difference is the client's own start-up and dispatch.
// The admin API runs in this process over a scratch database
// (KORVEL_TEST_PG). The executable is KORVEL_BIN, else the build's own.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "adminapi/routes.h"
#include "adminapi/server.h"
#include "core/core.h"
#include "core_bench_db.h"
#include "net/client.h"
#include "net/server.h"
#include "operator_socket.h"
#include "store/store.h"

extern char** environ;

namespace korvel::adminapi {
namespace {

namespace bench = core::bench;

struct Env {
  core::Core core;
  Server server{ServerDeps{.Core = core}};
  bench::OperatorSocket ops;
  std::string korvel;
  std::string error;
};

std::string KorvelPath() {
  if (const char* p = std::getenv("KORVEL_BIN"); p && *p) return p;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (self.parent_path().parent_path() / "src/cmd/korvel").string();
}

// Runs the command with its output thrown away; its exit code.
int Run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Env& Shared() {
  return bench::SharedEnv<Env>([](Env& e, const store::testing::TestDatabase& d) -> Status {
    KORVEL_TRY(bench::Sql(d.admin_url, bench::ActiveOrgSQL("org_bench", "bench", "fd00:7::/48")));
    e.core.ControllerID = "ctl_bench1";
    KORVEL_TRY(bench::ServeOperatorSocket(e.server, "cli", e.ops));
    e.korvel = KorvelPath();
    // The child must find no profile or socket of the person running this.
    ::unsetenv("KORVEL_PROFILE");
    ::unsetenv("KORVEL_ADMIN_SOCKET");
    ::setenv("XDG_CONFIG_HOME", e.ops.dir.c_str(), 1);
    return Ok();
  });
}

void RunChild(benchmark::State& state, const std::vector<std::string>& words) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  std::vector<std::string> args{e.korvel};
  args.insert(args.end(), words.begin(), words.end());
  for (auto _ : state)
    if (int code = Run(args); code != 0)
      return state.SkipWithError(fmt::format("exit {}", code).c_str());
}

void BM_HelpJSON(benchmark::State& state) { RunChild(state, {"help", "--json"}); }
void BM_Version(benchmark::State& state) { RunChild(state, {"version"}); }
void BM_CliSocketRead(benchmark::State& state) {
  RunChild(state, {"org", "list", "--socket", Shared().ops.path});
}

void BM_InProcessRead(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  for (auto _ : state) {
    net::ClientRequest req{
        .method = "POST", .path = "/v1/admin/org/list", .headers = {}, .body = R"({"args":{}})"};
    auto r = e.ops.client->Do(Context::Background(), req);
    if (!r) return state.SkipWithError(r.error().text().c_str());
    if (r->status != 200) return state.SkipWithError(r->body.c_str());
  }
}

BENCHMARK(BM_HelpJSON)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Version)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CliSocketRead)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InProcessRead)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvel::adminapi
