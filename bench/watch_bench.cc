// The watch long-poll at scale: 10,000 held watches of one org's 10,000
// devices, each signed by its own key, against a device API server in a
// process of its own (korvel_watch_bench_server: the scratch cluster and
// the real signer); the clients are raw sockets here under one epoll loop.
// Reported:
// - rss_idle_MB and rss_held_MB: the server's resident memory after a
//   warm-up (the same pool) and with every watch held; bytes_per_watch;
// - wake_last_ms: from one Bump commit to the last of the 10,000 answers
//   (wake_first_ms and wake_half_ms: to the first and the 5,000th),
//   next to notify_ms, a bare LISTEN connection's latency for that same
//   notification; answered: the watches that answered changed;
// - seal_10k_ms: 10,000 answers sealed by the server's signer from 16
//   threads at once, as BM_SealAnswer seals (bench/deviceapi_bench.cc), in
//   the same run right after the wake; wake_per_seal: wake_last_ms over it,
//   what waking 10,000 watches costs beyond sealing their answers;
// - load_1m: the machine's one-minute load average when the wake began, as
//   both figures share the machine with whatever else runs.
// Needs KORVEL_TEST_PG; the open-file limit must allow 10,000 sockets.
// KORVEL_WATCH_SERVER, when set, is the server executable to start.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "base/random.h"
#include "core/service/audit.h"
#include "protocol/answers.h"
#include "protocol/envelope.h"
#include "protocol/records.h"
#include "protocol/testing/signers.h"
#include "store/conn.h"
#include "store/listener.h"
#include "store/store.h"

extern char** environ;

namespace korvel::deviceapi {
namespace {

using Steady = std::chrono::steady_clock;
constexpr int kWatches = 10000;
constexpr int kSeedBatch = 500;

struct Ready {
  uint16_t port = 0;
  std::string org, aud, admin_url, control_url;
};
BOOST_DESCRIBE_STRUCT(Ready, (), (port, org, aud, admin_url, control_url))
KORVEL_JSON_LOCAL(Ready);

// The server process and the pipes to it.
struct ServerProc {
  pid_t pid = -1;
  FILE* in = nullptr;   // its standard input
  FILE* out = nullptr;  // its standard output

  Result<std::string> Line() {
    char buf[4096];
    if (!std::fgets(buf, sizeof buf, out)) return Fail("watch bench: the server ended");
    std::string s(buf);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // The milliseconds the server took for n seals of a watch answer.
  Result<double> Seal(int n) {
    std::fputs(fmt::format("seal {}\n", n).c_str(), in);
    std::fflush(in);
    std::string l = KORVEL_TRY(Line());
    return std::stod(l);
  }
  Result<size_t> Held() {
    std::fputs("count\n", in);
    std::fflush(in);
    std::string l = KORVEL_TRY(Line());
    return static_cast<size_t>(std::stoull(l));
  }
  // Resident memory in bytes, from /proc.
  int64_t Rss() const {
    std::ifstream f(fmt::format("/proc/{}/status", pid));
    for (std::string l; std::getline(f, l);)
      if (l.starts_with("VmRSS:")) return std::stoll(l.substr(6)) * 1024;
    return -1;
  }
  void Quit() {
    if (in) {
      std::fputs("quit\n", in);
      std::fclose(in);
    }
    if (out) std::fclose(out);
    if (pid > 0) waitpid(pid, nullptr, 0);
    pid = -1;
    in = out = nullptr;
  }
};

Result<ServerProc> StartServer() {
  int toChild[2], fromChild[2];
  if (pipe(toChild) != 0 || pipe(fromChild) != 0) return Fail("watch bench: pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&fa, fromChild[1], 1);
  posix_spawn_file_actions_addclose(&fa, toChild[1]);
  posix_spawn_file_actions_addclose(&fa, fromChild[0]);
  // KORVEL_WATCH_SERVER names another build of the server, to set two
  // builds side by side against the same clients.
  const char* other = std::getenv("KORVEL_WATCH_SERVER");
  std::string bin = other && *other ? other : KORVEL_WATCH_SERVER;
  char* argv[] = {bin.data(), nullptr};
  ServerProc p;
  int rc = posix_spawn(&p.pid, bin.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  close(toChild[0]);
  close(fromChild[1]);
  if (rc != 0) return Fail(fmt::format("watch bench: spawn {}: {}", bin, rc));
  p.in = fdopen(toChild[1], "w");
  p.out = fdopen(fromChild[0], "r");
  return p;
}

// The one-minute load average, from /proc; -1 when unreadable.
double LoadAverage() {
  std::ifstream f("/proc/loadavg");
  double l = -1;
  f >> l;
  return l;
}

// One watching machine: its key, its device, its socket and what it read.
struct Watcher {
  std::shared_ptr<protocol::Ed25519Signer> key;
  std::string dev;
  int fd = -1;
  std::string in;
  bool done = false;
  Steady::time_point answeredAt{};  // when its whole answer was in
};

// The registered keys and their devices, in batches.
Status Seed(const Ready& r, std::vector<Watcher>& ws) {
  Context ctx = Context::Background();
  auto c = KORVEL_TRY(store::Conn::Connect(ctx, r.admin_url));
  for (size_t at = 0; at < ws.size(); at += kSeedBatch) {
    std::string keys, devs;
    for (size_t i = at; i < std::min(ws.size(), at + kSeedBatch); ++i) {
      protocol::PublicKey pub = ws[i].key->Public();
      ws[i].dev = NewID("dev");
      keys += fmt::format("{}('{}', '{}', '\\x{}', 'software')", keys.empty() ? "" : ",", pub.Kid(),
                          pub.Alg, HexEncode(pub.Raw));
      devs += fmt::format(
          "{}('{}', '{}', 'endpoint', '{}', 'active', "
          "set_masklen(network((SELECT v6_prefix FROM orgs WHERE id = '{}')) + {}, 128), "
          "'\\x{}'::bytea)",
          devs.empty() ? "" : ",", ws[i].dev, pub.Kid(), ws[i].dev, r.org, i + 2,
          HexEncode(RandomBytes(32)));
    }
    KORVEL_TRY(c->ExecSimple(
        ctx, fmt::format("INSERT INTO identity_keys (kid, alg, pub, kind) VALUES {};"
                         "INSERT INTO devices (id, kid, kind, name, status, v6_addr, host_pub, "
                         "org_id) SELECT v.*, '{}' FROM (VALUES {}) AS v",
                         keys, r.org, devs)));
  }
  return Ok();
}

// The watch request of w as posted over HTTP/1.1.
std::string Request(const Ready& r, const Watcher& w, int64_t genSeen) {
  protocol::WatchReq req;
  req.op = "watch";
  req.pv = 1;
  req.aud = r.aud;
  req.org = r.org;
  req.ts = std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  req.nonce = B64UrlEncode(RandomBytes(16));
  req.ctr = 1;
  req.dev = w.dev;
  req.gen_seen = genSeen;
  auto env = protocol::Seal(*w.key, "dev-req", json::Marshal(req), false);
  std::string body = env ? env->Marshal() : "";
  return fmt::format(
      "POST /v1/watch HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n{}",
      body.size(), body);
}

Result<int> Connect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(fmt::format("watch bench: socket: {}", std::strerror(errno)));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return Fail(fmt::format("watch bench: connect: {}", std::strerror(errno)));
  }
  return fd;
}

bool WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// The answer's record once the whole HTTP answer is in; none before.
std::optional<protocol::Resp> Answer(const std::string& in, int* status) {
  size_t head = in.find("\r\n\r\n");
  if (head == std::string::npos) return std::nullopt;
  size_t cl = in.find("Content-Length: ");
  if (cl == std::string::npos || cl > head) return std::nullopt;
  size_t len = std::stoul(in.substr(cl + 16));
  if (in.size() < head + 4 + len) return std::nullopt;
  *status = std::stoi(in.substr(9, 3));
  protocol::Resp r;
  auto env = protocol::ParseEnvelope(in.substr(head + 4, len), protocol::kDocLimit);
  if (!env) return r;
  auto body = env->Body();
  if (body) (void)json::Unmarshal(AsText(*body), &r);
  return r;
}

// Reads every ready socket; marks the complete answers.
void Drain(int ep, std::vector<Watcher>& ws, int timeoutMs, int* left, int* changed,
           int64_t genSeen, Steady::time_point* last) {
  epoll_event evs[256];
  int n = epoll_wait(ep, evs, 256, timeoutMs);
  for (int i = 0; i < n; ++i) {
    Watcher& w = ws[evs[i].data.u32];
    char buf[8192];
    // Only what is there: the socket blocks, and a blocking read after an
    // answer would wait for the server to close the idle connection.
    for (;;) {
      ssize_t got = recv(w.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (got <= 0) break;
      w.in.append(buf, static_cast<size_t>(got));
    }
    int status = 0;
    if (w.done) continue;
    if (auto r = Answer(w.in, &status)) {
      w.done = true;
      --*left;
      *last = w.answeredAt = Steady::now();
      if (status == 200 && r->changed.value_or(false) && r->gen > genSeen) ++*changed;
    }
  }
}

void BM_TenThousandHeldWatches(benchmark::State& state) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  auto skip = [&](const Error& e) { state.SkipWithError(e.text().c_str()); };
  for (auto _ : state) {
    auto srv = StartServer();
    if (!srv) return skip(srv.error());
    auto line = srv->Line();
    Ready r;
    if (!line || !json::Unmarshal(*line, &r)) {
      srv->Quit();
      return skip(line ? Error::New("watch bench: no ready line") : line.error());
    }
    std::vector<Watcher> ws(kWatches);
    for (Watcher& w : ws) w.key = protocol::testing::RandomEd25519();
    if (Status st = Seed(r, ws); !st) {
      srv->Quit();
      return skip(st.error());
    }
    Context ctx = Context::Background();
    auto store = store::Store::Open(ctx, r.control_url);
    if (!store) {
      srv->Quit();
      return skip(store.error());
    }
    auto genOf = [&]() -> int64_t {
      auto c = store::Conn::Connect(ctx, r.admin_url);
      int64_t g = 0;
      if (c)
        (void)(*c)
            ->QueryRow(ctx, "SELECT gen FROM generations WHERE org_id = $1", store::Args(r.org))
            .Scan(&g);
      return g;
    };
    int64_t gen = genOf();

    // Warm-up: answers at once (a generation below the org's), serially,
    // so that the pool and the signer path are open before the idle figure.
    auto warm0 = Steady::now();
    for (int i = 0; i < 64; ++i) {
      auto fd = Connect(r.port);
      if (!fd) continue;
      std::string req = Request(r, ws[i % 8], gen - 1);
      std::string in;
      int status = 0;
      if (WriteAll(*fd, req)) {
        char buf[8192];
        while (!Answer(in, &status)) {
          ssize_t got = read(*fd, buf, sizeof buf);
          if (got <= 0) break;
          in.append(buf, static_cast<size_t>(got));
        }
      }
      close(*fd);
    }
    double warmMs = std::chrono::duration<double, std::milli>(Steady::now() - warm0).count() / 64;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int64_t rssIdle = srv->Rss();

    int ep = epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < kWatches; ++i) {
      auto fd = Connect(r.port);
      if (!fd) {
        srv->Quit();
        return skip(fd.error());
      }
      ws[i].fd = *fd;
      if (!WriteAll(*fd, Request(r, ws[i], gen))) {
        srv->Quit();
        return skip(Error::New("watch bench: write"));
      }
      int fl = 1;
      setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &fl, sizeof fl);
      epoll_event ev{.events = EPOLLIN, .data = {.u32 = static_cast<uint32_t>(i)}};
      epoll_ctl(ep, EPOLL_CTL_ADD, *fd, &ev);
    }
    int left = kWatches, changed = 0;
    Steady::time_point last{};
    auto until = Steady::now() + std::chrono::minutes(3);
    size_t held = 0;
    while (Steady::now() < until) {
      Drain(ep, ws, 200, &left, &changed, gen, &last);
      auto h = srv->Held();
      if (!h) break;
      held = *h;
      if (held >= static_cast<size_t>(left) && left < kWatches) break;  // early answers
      if (held == static_cast<size_t>(kWatches)) break;
    }
    int64_t rssHeld = srv->Rss();

    // One Bump, watched by a bare listener of the same channel.
    std::atomic<int64_t> notifyNs{-1};
    auto listener = store::Listener::Open(ctx, r.control_url, "korvel_gen");
    Steady::time_point t0;
    std::thread lt;
    if (listener) {
      lt = std::thread([&] {
        auto n = (*listener)->Wait(ctx.WithTimeout(std::chrono::seconds(30)));
        if (n)
          notifyNs =
              std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now() - t0).count();
      });
    }
    const double load = LoadAverage();
    t0 = Steady::now();
    Status bumped = store->InOrg(ctx, r.org, [&](store::Tx& tx) -> Status {
      KORVEL_TRY(core::Bump(ctx, tx));
      return Ok();
    });
    while (left > 0 && Steady::now() < t0 + std::chrono::seconds(240))
      Drain(ep, ws, 100, &left, &changed, gen, &last);
    if (lt.joinable()) lt.join();
    Result<double> sealMs = srv->Seal(kWatches);

    state.counters["rss_idle_MB"] = static_cast<double>(rssIdle) / (1 << 20);
    state.counters["rss_held_MB"] = static_cast<double>(rssHeld) / (1 << 20);
    state.counters["bytes_per_watch"] = static_cast<double>(rssHeld - rssIdle) / kWatches;
    state.counters["held"] = static_cast<double>(held);
    state.counters["answered"] = changed;
    state.counters["wake_last_ms"] =
        left == 0 ? std::chrono::duration<double, std::milli>(last - t0).count() : -1;
    // When the first and the middle answers came: a slow start and a slow
    // stream of answers tell different stories.
    if (left == 0) {
      std::vector<Steady::time_point> at;
      for (const Watcher& w : ws) at.push_back(w.answeredAt);
      std::sort(at.begin(), at.end());
      auto ms = [&](Steady::time_point t) {
        return std::chrono::duration<double, std::milli>(t - t0).count();
      };
      state.counters["wake_first_ms"] = ms(at.front());
      state.counters["wake_half_ms"] = ms(at[at.size() / 2]);
    }
    state.counters["immediate_ms"] = warmMs;
    state.counters["notify_ms"] = static_cast<double>(notifyNs.load()) / 1e6;
    state.counters["seal_10k_ms"] = sealMs ? *sealMs : -1;
    state.counters["load_1m"] = load;
    if (sealMs && left == 0)
      state.counters["wake_per_seal"] =
          std::chrono::duration<double, std::milli>(last - t0).count() / *sealMs;
    if (!bumped) state.SkipWithError(bumped.error().text().c_str());

    for (Watcher& w : ws)
      if (w.fd >= 0) close(w.fd);
    close(ep);
    store->Close();
    srv->Quit();
  }
}
BENCHMARK(BM_TenThousandHeldWatches)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvel::deviceapi
