// Signed admin requests per second through a software-key profile against
// an admin API on loopback that answers at once:
// - FileCounter: each request reserves its counter in the profile file
//   (lock, read, durable rewrite) before it is signed and sent;
// - MemoryCounter: the same client with the counter in memory only;
// - Processes/N: N processes sharing one profile file, each sending its
//   share of the requests, so the reservations contend for the lock.
// Ratios between them show what the shared counter costs (the fsync of
// each rewrite dominates).

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "adminclient/client.h"
#include "cliprofile/profile.h"
#include "net/server.h"

namespace korvel::cliprofile {
namespace {

constexpr int kPerProcess = 100;

struct Env {
  std::string dir;
  std::string path;
  std::unique_ptr<net::HttpServer> server;
  std::string api;

  Env() {
    char tmpl[] = "/tmp/cliprofile-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    path = dir + "/p.json";
    Profile p;
    p.API = "https://api.example.com";
    p.Aud = "ctl_1";
    p.Org = "org_a";
    p.seed = Bytes(32, 7);
    if (!p.write(path)) std::abort();
    server = std::make_unique<net::HttpServer>(
        net::ServerOptions{}, net::Handler([](const net::Request&) {
          return net::MakeResponse(200, "application/json", R"({"ok":true,"result":{}})");
        }));
    Result<uint16_t> port = server->ListenTcp("127.0.0.1:0");
    if (!port) std::abort();
    api = "http://127.0.0.1:" + std::to_string(*port);
  }
  ~Env() {
    server.reset();
    std::filesystem::remove_all(dir);
  }

  adminclient::Client ClientOf(bool in_memory) const {
    Result<Profile> p = Load(path);
    if (!p) std::abort();
    if (in_memory) p->path.clear();
    Result<adminclient::Client> c = p->Client();
    if (!c) std::abort();
    c->BaseURL = api;
    return std::move(*c);
  }
};

Env& TheEnv() {
  static Env env;
  return env;
}

bool Send(adminclient::Client& c) {
  Result<adminclient::Answer> a =
      c.Call(Context::Background(), "me", "show", adminclient::Request{});
  return a && a->resp.ok;
}

void Requests(benchmark::State& state, bool in_memory) {
  adminclient::Client c = TheEnv().ClientOf(in_memory);
  for (auto _ : state)
    if (!Send(c)) state.SkipWithError("request failed");
  state.SetItemsProcessed(state.iterations());
}

void BM_FileCounter(benchmark::State& state) { Requests(state, false); }
void BM_MemoryCounter(benchmark::State& state) { Requests(state, true); }

// One iteration: N processes each send kPerProcess requests.
void BM_Processes(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<pid_t> pids;
    for (int i = 0; i < n; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) {
        adminclient::Client c = TheEnv().ClientOf(false);
        for (int k = 0; k < kPerProcess; ++k)
          if (!Send(c)) ::_exit(1);
        ::_exit(0);
      }
      pids.push_back(pid);
    }
    for (pid_t p : pids) {
      int status = 0;
      ::waitpid(p, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("a process failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * n * kPerProcess);
}

BENCHMARK(BM_FileCounter)->UseRealTime();
BENCHMARK(BM_MemoryCounter)->UseRealTime();
BENCHMARK(BM_Processes)->Arg(1)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvel::cliprofile
