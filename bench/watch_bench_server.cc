// The device API server of the watch benchmark, in a process of its own so
// that its memory is measured alone and its open files are its own: a
// fresh migrated database on the scratch cluster (KORVEL_TEST_PG), the
// real signer on a software TPM, one org made by CreateOrg, the hub, and
// the device API on loopback with a hold long enough for the run. When it
// serves it prints one JSON line {port, org, aud, admin_url, control_url};
// then, per line on standard input, "count" prints the number of held
// watches, "seal N" seals N watch answers from 16 threads at once (the
// clients of the device API benchmark's BM_SealAnswer) and prints the
// milliseconds they took, and "quit" (or the end of input) ends it.

#include <fmt/format.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "core/access/init_access.h"
#include "core/core.h"
#include "core/edge/init_edge.h"
#include "core/org/create.h"
#include "deviceapi/hub.h"
#include "deviceapi/server.h"
#include "deviceapi/watch.h"
#include "net/server.h"
#include "signer/rpc/client.h"
#include "signer/rpc/controller_signer.h"
#include "signer/testing/harness.h"
#include "store/db/orgs.h"
#include "store/store.h"
#include "store/testing/fixture.h"
#include "tpm/testing/swtpm.h"

namespace korvel::deviceapi {
namespace {

struct Ready {
  uint16_t port = 0;
  std::string org, aud, admin_url, control_url;
};
BOOST_DESCRIBE_STRUCT(Ready, (), (port, org, aud, admin_url, control_url))
KORVEL_JSON_LOCAL(Ready);

int Die(std::string_view what, const Error& e) {
  fmt::print(stderr, "watch bench server: {}: {}\n", what, e.text());
  return 1;
}

// The wall-clock milliseconds of n seals of a watch answer by the signer,
// shared among 16 threads, as BM_SealAnswer's clients seal.
constexpr int kSealers = 16;

double sealMany(core::Core& c, const Context& ctx, int n) {
  std::string answer = R"({"pv":1,"req":"x","ts":1,"changed":true,"gen":5})";
  std::atomic<int> next{0};
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < kSealers; ++t)
    ts.emplace_back([&] {
      while (next.fetch_add(1) < n) (void)core::CtlSigner(c).Seal(ctx, "ctl-resp", AsBytes(answer));
    });
  for (auto& t : ts) t.join();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

int Serve() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  Context ctx = Context::Background();
  if (store::testing::ServerUrl().empty())
    return Die("database", Error::New("KORVEL_TEST_PG is not set"));
  auto d = store::testing::NewDatabase();
  if (!d) return Die("database", d.error());
  auto tpm = tpm::testing::SwTPM::Start();
  if (!tpm) return Die("swtpm", tpm.error());
  auto h = signer::testing::SignerHarness::Make(d->signer_url, **tpm);
  if (!h) return Die("signer", h.error());
  if (auto init = (*h)->Run({"init"}); init.code != 0)
    return Die("signer init", Error::New(init.out + init.err));
  if (Status st = (*h)->Start(); !st) return Die("signer start", st.error());

  core::Core c;
  auto db = store::Store::Open(ctx, d->control_url);
  if (!db) return Die("store", db.error());
  c.DB = std::make_shared<store::Store>(std::move(*db));
  c.ControllerID = "ctl_bench1";
  c.URLs = {"https://control.example"};
  c.Signer = std::make_shared<const signer::Client>((*h)->Control());
  if (Status st = core::Init(c, ctx); !st) return Die("init", st.error());
  core::InitAccess(c);
  core::InitEdge(c);
  auto org =
      core::CreateOrg(c, ctx, {.handle = "bwatch", .Actor = "operator:local", .OwnerLess = true});
  if (!org) return Die("org", org.error());

  // What one answer costs the server outside the watch: a seal by the
  // signer and a generation read, serially, from as many threads as the
  // watch pool has and from as many as BM_SealAnswer's clients.
  constexpr int kProbeCalls = 50;  // per thread
  auto timed = [&](std::string_view what, const std::function<void()>& fn) {
    for (int threads : {1, kWatchWorkers, kSealers}) {
      auto t0 = std::chrono::steady_clock::now();
      std::vector<std::thread> ts;
      for (int t = 0; t < threads; ++t)
        ts.emplace_back([&] {
          for (int i = 0; i < kProbeCalls; ++i) fn();
        });
      for (auto& t : ts) t.join();
      double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      fmt::print(stderr, "watch bench server: {} x{}: {:.3f} ms per call, {:.0f} per second\n",
                 what, threads, ms / kProbeCalls, threads * kProbeCalls / (ms / 1000));
    }
  };
  std::string probe = R"({"pv":1,"req":"x","ts":1,"changed":true,"gen":5})";
  timed("seal", [&] { (void)core::CtlSigner(c).Seal(ctx, "ctl-resp", AsBytes(probe)); });
  timed("generation read", [&] {
    (void)c.DB->Snapshot(ctx, org->id, [&](store::Tx& tx) -> Status {
      KORVEL_TRY(store::db::GetGeneration(ctx, tx, org->id));
      return Ok();
    });
  });

  auto hub = StartHub(ctx, d->control_url);
  if (!hub) return Die("hub", hub.error());
  auto s = std::make_unique<Server>(
      ServerDeps{.Core = c, .Hub = *hub, .WatchHold = std::chrono::minutes(10)});
  net::HttpServer http(DeviceServerOptions(), Handler(*s));
  auto port = http.ListenTcp("127.0.0.1:0");
  if (!port) return Die("listen", port.error());

  Ready r{.port = *port,
          .org = org->id,
          .aud = c.ControllerID,
          .admin_url = d->admin_url,
          .control_url = d->control_url};
  fmt::print("{}\n", json::Marshal(r));
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line) && line != "quit";) {
    if (line.starts_with("seal ")) {
      fmt::print("{:.3f}\n", sealMany(c, ctx, std::stoi(line.substr(5))));
      std::fflush(stdout);
      continue;
    }
    if (line != "count") continue;
    size_t n = 0;
    {
      runningWatches& running = s->watches();
      std::lock_guard lock(running.mu);
      n = running.byKey.size();
    }
    fmt::print("{}\n", n);
    std::fflush(stdout);
  }
  http.Close();
  s.reset();
  hub->reset();  // joins the loop before the database goes
  (*h)->Stop();
  c.DB->Close();
  (void)store::testing::DropDatabase(*d);
  return 0;
}

}  // namespace
}  // namespace korvel::deviceapi

int main() { return korvel::deviceapi::Serve(); }
