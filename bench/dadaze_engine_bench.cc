// The overlay engine's packet path and handshakes, on loopback in one
// process:
// - Tunnel: two engines over devices that make and count packets, 1,280-byte
//   UDP packets one way as fast as the sender goes; packets and bytes per
//   second that arrive at the receiving device.
// - BareLoopback: beside it, the same datagrams (1,280 bytes and the 32 the
//   tunnel adds) between two plain loopback sockets, one thread each: what
//   the kernel alone gives. The tunnel's aim is half of this packet rate.
// - SealOpen/N: one datagram of N payload bytes sealed and opened, hot and
//   with emptied caches: the cipher's own share of a packet's path.
// - Handshake: one engine closing and re-opening its tunnel to another, one
//   handshake at a time.
// - Peers/N: N peers (a second reading of the wire format, one socket)
//   handshake with one engine (how many per second is reported as
//   handshakes_per_s), then send it 1,280-byte packets round robin: the
//   engine's inbound path over a host map of N tunnels.
// - RealTun/S: two engine nodes (testing/nsnode) with Linux tun devices in
//   two network namespaces joined by veth pairs on a bridge; a bounded TCP
//   transfer over S streams between their overlay addresses, and the same
//   transfer over the bare link between the same namespaces, one after the
//   other in each iteration: Gbit/s of both, their ratio, and CPU seconds
//   per gigabyte carried of the sending and the receiving node (the TCP
//   ends run inside the node processes, so bare counts them alone), and
//   the times per gigabyte the threads of each node that live across a
//   transfer (the engine's) stopped to wait (their voluntary context
//   switches: a wait woken again is a wake-up). The
//   nodes use the cores the bench may run on: run it under taskset -c with
//   4 cores and with 8 for the two sizes of host.
// - RealTunRtt: the mean round trip of echo requests both ways, over the
//   overlay, over the bare link, and through the floor: two bare forwarders
//   (dadaze_engine_floor.cc) over tun devices of their own in the same
//   namespaces, a blocking read and a send on one thread each way and
//   nothing else, what any userspace tunnel here costs at the least.
// - NodesIdle: the CPU the two nodes spend idle, 10 s after their last echo.
// The cases over real tun devices skip, saying why, without root,
// namespaces or /dev/net/tun.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "crypto/aead.h"
#include "dadaze/engine/engine.h"
#include "dadaze/engine/metrics.h"
#include "dadaze/engine/testing/fixture.h"
#include "dadaze/engine/testing/netns.h"
#include "dadaze/engine/testing/packets.h"
#include "dadaze/engine/testing/wire_peer.h"
#include "dadaze/engine/wire.h"

namespace {

using namespace korvel;
using namespace korvel::dadaze::engine;
using namespace korvel::dadaze::engine::testing;

constexpr size_t kPacket = 1280;
constexpr auto kWindow = std::chrono::milliseconds(500);

// A device that reads the same packet without end and counts what is
// written to it.
class BenchDevice : public Device {
 public:
  struct Counts {
    std::atomic<int64_t> packets{0}, bytes{0};
    std::atomic<bool> closed{false};
    std::atomic<bool> sending{false};
    Bytes packet;
  };
  explicit BenchDevice(std::shared_ptr<Counts> c) : c_(std::move(c)) {}
  Status Activate() override { return Ok(); }
  Status Close() override {
    c_->closed = true;
    return Ok();
  }
  std::string Name() const override { return "bench"; }
  std::vector<IPPrefix> Networks() const override { return {}; }
  Result<size_t> Read(std::span<uint8_t> buf) override {
    while (!c_->sending.load(std::memory_order_relaxed)) {
      if (c_->closed) return Fail(kErrDeviceClosed);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::memcpy(buf.data(), c_->packet.data(), c_->packet.size());
    return c_->packet.size();
  }
  Result<size_t> Write(std::span<const uint8_t> p) override {
    c_->packets.fetch_add(1, std::memory_order_relaxed);
    c_->bytes.fetch_add(static_cast<int64_t>(p.size()), std::memory_order_relaxed);
    return p.size();
  }
  std::span<const Gateway> RoutesFor(IPAddr) const override { return {}; }
  bool SupportsMultiqueue() const override { return false; }
  Result<std::unique_ptr<Device>> NewMultiQueueReader() override { return Fail("none"); }

 private:
  std::shared_ptr<Counts> c_;
};

DeviceFactory Bench(std::shared_ptr<BenchDevice::Counts> c) {
  return [c](const DeviceSpec&) -> Result<std::unique_ptr<Device>> {
    return std::unique_ptr<Device>(new BenchDevice(c));
  };
}

const char* kFirewall =
    "firewall:\n"
    "  outbound: [{port: any, proto: any, host: any}]\n"
    "  inbound: [{port: any, proto: any, host: any}]\n"
    "handshakes:\n  try_interval: 20ms\n"
    "logging:\n  level: error\n";

struct Engine2 {
  TestCA ca = MakeCA(61, "bench ca");
  TestHost a = MakeHost(ca, {.name = "a", .networks = {"fd00:90::1/64"}});
  TestHost b = MakeHost(ca, {.name = "b", .networks = {"fd00:90::2/64"}});
  std::shared_ptr<BenchDevice::Counts> ca_ = std::make_shared<BenchDevice::Counts>();
  std::shared_ptr<BenchDevice::Counts> cb_ = std::make_shared<BenchDevice::Counts>();
  std::unique_ptr<Control> ea, eb;

  Engine2() {
    eb = Start(b, kFirewall, cb_);
    const std::string map =
        "static_host_map:\n  'fd00:90::2': ['127.0.0.1:" + std::to_string(eb->ListenPort()) +
        "']\n";
    ea = Start(a, std::string(kFirewall) + map, ca_);
    const Bytes p = UDPPacket(a.cert.Networks()[0].Addr(), b.cert.Networks()[0].Addr(), 5000, 5001,
                              std::string(kPacket - 48, 'x'));
    ca_->packet = p;
    ea->StartHandshake(b.cert.Networks()[0].Addr());
    while (!ea->HostFor(b.cert.Networks()[0].Addr()))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::unique_ptr<Control> Start(const TestHost& h, const std::string& extra,
                                 std::shared_ptr<BenchDevice::Counts> c) {
    std::shared_ptr<Config> cfg = *LoadConfig(HostConfig(ca.pem, h, extra), Logger::Discard());
    std::unique_ptr<Control> e = *Create(cfg, false, "korvel-bench", Logger::Discard(), Bench(c));
    if (!e->Start()) std::abort();
    return e;
  }
};

void BM_Tunnel(benchmark::State& state) {
  Engine2 e;
  int64_t got = 0, bytes = 0;
  double seconds = 0;
  for (auto _ : state) {
    const int64_t p0 = e.cb_->packets, b0 = e.cb_->bytes;
    const auto t0 = std::chrono::steady_clock::now();
    e.ca_->sending = true;
    std::this_thread::sleep_for(kWindow);
    e.ca_->sending = false;
    const auto t1 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the last ones land
    got += e.cb_->packets - p0;
    bytes += e.cb_->bytes - b0;
    seconds += std::chrono::duration<double>(t1 - t0).count();
  }
  state.counters["packets_per_s"] = static_cast<double>(got) / seconds;
  state.counters["MB_per_s"] = static_cast<double>(bytes) / seconds / 1e6;
}
BENCHMARK(BM_Tunnel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);

int Loopback(uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  int buf = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  return fd;
}

void BM_BareLoopback(benchmark::State& state) {
  uint16_t send_port, recv_port;
  const int tx = Loopback(&send_port), rx = Loopback(&recv_port);
  timeval tv{0, 100000};
  ::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(recv_port);
  std::atomic<bool> sending{false}, done{false};
  std::atomic<int64_t> got{0};
  std::thread receiver([&] {
    std::vector<uint8_t> b(65536);
    while (!done)
      if (::recv(rx, b.data(), b.size(), 0) > 0) got.fetch_add(1, std::memory_order_relaxed);
  });
  std::thread sender([&] {
    std::vector<uint8_t> d(kPacket + 32, 'x');
    while (!done) {
      if (!sending) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      ::sendto(tx, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  });
  int64_t total = 0;
  double seconds = 0;
  for (auto _ : state) {
    const int64_t p0 = got;
    const auto t0 = std::chrono::steady_clock::now();
    sending = true;
    std::this_thread::sleep_for(kWindow);
    sending = false;
    const auto t1 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    total += got - p0;
    seconds += std::chrono::duration<double>(t1 - t0).count();
  }
  done = true;
  sender.join();
  receiver.join();
  ::close(tx);
  ::close(rx);
  state.counters["packets_per_s"] = static_cast<double>(total) / seconds;
  state.counters["MB_per_s"] = static_cast<double>(total) * kPacket / seconds / 1e6;
}
BENCHMARK(BM_BareLoopback)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);

// SealOpen/N: what sealing and opening one data datagram of N payload bytes
// costs alone, in nanoseconds: hot (64 datagrams sealed, then opened, one
// after the other), after 2 MiB were read (the cores' own caches emptied,
// the shared one not) and after 32 MiB (the key, the datagram and the
// cipher's tables come from memory): the part of a lone packet's path that
// the cipher takes, and how much of it the caches decide.
void BM_SealOpen(benchmark::State& state) {
  const size_t len = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> key(crypto::AesGcm::kKeySize, 7);
  Result<crypto::AesGcm> made = crypto::AesGcm::New(key);
  if (!made) {
    state.SkipWithError("no key");
    return;
  }
  crypto::AesGcm& k = *made;
  constexpr size_t kDgs = 64;
  const size_t size = wire::kHeaderSize + len + wire::kTagSize;
  std::vector<uint8_t> dgs(kDgs * size, 0x5a);
  std::vector<uint8_t> flush(size_t{32} << 20, 1);
  wire::Header h{.type = wire::kData, .subtype = wire::kMessage, .index = 9};
  using Clock = std::chrono::steady_clock;
  const auto ns = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::nano>(b - a).count();
  };
  // Sums: hot, then after each of the two flushes; seal and open.
  double seal[3] = {}, open[3] = {};
  int64_t hot = 0, cold = 0;
  uint64_t sink = 0;
  // Reads (and writes) span bytes of flush, a line at a time.
  const auto empty_caches = [&](size_t span) {
    for (size_t i = 0; i < span; i += 64) sink += flush[i]++;
  };
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (size_t i = 0; i < kDgs; ++i) {
      h.counter++;
      if (!wire::SealData(k, h, dgs.data() + i * size, len)) state.SkipWithError("seal failed");
    }
    const auto t1 = Clock::now();
    for (size_t i = 0; i < kDgs; ++i)
      if (!wire::OpenData(k, std::span(dgs.data() + i * size, size)))
        state.SkipWithError("open failed");
    seal[0] += ns(t0, t1);
    open[0] += ns(t1, Clock::now());
    hot += kDgs;
    for (int c = 1; c < 3; ++c) {
      const size_t span = c == 1 ? size_t{2} << 20 : flush.size();
      empty_caches(span);
      const auto s0 = Clock::now();
      h.counter++;
      if (!wire::SealData(k, h, dgs.data(), len)) state.SkipWithError("seal failed");
      seal[c] += ns(s0, Clock::now());
      empty_caches(span);
      const auto o0 = Clock::now();
      if (!wire::OpenData(k, std::span(dgs.data(), size))) state.SkipWithError("open failed");
      open[c] += ns(o0, Clock::now());
    }
    ++cold;
  }
  benchmark::DoNotOptimize(sink);
  const char* kinds[] = {"hot", "l2cold", "cold"};
  for (int c = 0; c < 3; ++c) {
    const double n = static_cast<double>(c == 0 ? hot : cold);
    state.counters[fmt::format("seal_{}_ns", kinds[c])] = seal[c] / n;
    state.counters[fmt::format("open_{}_ns", kinds[c])] = open[c] / n;
  }
}
BENCHMARK(BM_SealOpen)->Arg(84)->Arg(1300)->Unit(benchmark::kMicrosecond)->Iterations(200);

void BM_Handshake(benchmark::State& state) {
  Engine2 e;
  const IPAddr b = e.b.cert.Networks()[0].Addr();
  for (auto _ : state) {
    e.ea->CloseTunnel(b);
    e.ea->StartHandshake(b);
    while (!e.ea->HostFor(b)) std::this_thread::yield();
  }
  state.counters["handshakes_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Handshake)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

void BM_Peers(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  TestCA ca = MakeCA(62, "peers ca", {"fd00:91::/48"});
  TestHost eh = MakeHost(ca, {.name = "engine", .networks = {"fd00:91::1/48"}});
  auto counts = std::make_shared<BenchDevice::Counts>();
  std::shared_ptr<Config> cfg = *LoadConfig(HostConfig(ca.pem, eh, kFirewall), Logger::Discard());
  std::unique_ptr<Control> e =
      *Create(cfg, false, "korvel-bench", Logger::Discard(), Bench(counts));
  if (!e->Start()) std::abort();
  const AddrPort to{*IPAddr::Parse("127.0.0.1"), e->ListenPort()};

  std::vector<Identity> ids;
  std::vector<IPAddr> addrs;
  for (int i = 0; i < n; ++i) {
    const std::string a = fmt::format("fd00:91::{}", 1000 + i);
    TestHost h = MakeHost(ca, {.name = fmt::format("p{}", i), .networks = {a + "/48"}});
    ids.push_back({h.cert.Marshal(), h.priv});
    addrs.push_back(*IPAddr::Parse(a));
  }
  std::unique_ptr<WirePeer> peer = *WirePeer::Open();
  std::vector<Session> sessions;
  const auto t0 = std::chrono::steady_clock::now();
  for (const Identity& id : ids) {
    Result<Session> s = peer->Initiate(id, to);
    if (!s) {
      state.SkipWithError(s.error().text().c_str());
      return;
    }
    sessions.push_back(std::move(*s));
  }
  const double setup = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  while (e->MainHosts().size() < static_cast<size_t>(n))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));

  std::vector<Bytes> packets;
  for (int i = 0; i < n; ++i)
    packets.push_back(UDPPacket(addrs[i], eh.cert.Networks()[0].Addr(), 5000, 5001,
                                std::string(kPacket - 48, 'y')));
  std::vector<uint8_t> dg(kPacket + 64);
  int64_t got = 0;
  double seconds = 0;
  for (auto _ : state) {
    const int64_t p0 = counts->packets;
    const auto start = std::chrono::steady_clock::now();
    size_t i = 0;
    while (std::chrono::steady_clock::now() - start < kWindow) {
      for (int k = 0; k < 64; ++k, ++i) {
        Session& s = sessions[i % sessions.size()];
        const size_t len = peer->SealInto(s, 0, packets[i % packets.size()], dg);
        (void)peer->Send(to, std::span(dg.data(), len));
      }
    }
    const auto t1 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    got += counts->packets - p0;
    seconds += std::chrono::duration<double>(t1 - start).count();
  }
  // One handshake is no rate: the setup is timed only over many.
  if (n > 1) state.counters["handshakes_per_s"] = n / setup;
  state.counters["packets_per_s"] = static_cast<double>(got) / seconds;
  e->Stop();
}
BENCHMARK(BM_Peers)->Arg(1)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

// Two nodes in namespaces, made once for the process: a at 10.71.0.1 with
// overlay address 10.72.0.1, b at 10.71.0.2 with 10.72.0.2.
struct RealLab {
  std::optional<std::string> why;  // set when it cannot run here
  NsLab lab;
  std::unique_ptr<NsChild> a, b;
  // The floor's forwarders: a's device at 10.73.0.1, b's at 10.73.0.2;
  // floor says whether both run.
  std::unique_ptr<NsChild> fa, fb;
  bool floor = false;

  // The nodes stop, then the namespaces go, at the process's exit.
  static RealLab& Get() {
    static RealLab l;
    static const bool made = (l.Make(), true);
    (void)made;
    return l;
  }

  void Make() {
    const char* p = std::getenv("KORVEL_NETNS_PREFIX");  // keeps concurrent runs apart
    const std::string prefix = (p ? std::string(p) : "kb") + std::to_string(::getpid() % 100000);
    if ((why = NetnsUnavailable(prefix + "p"))) return;
    std::string err;
    if (!lab.Make(prefix, {"a", "b"}, &err)) {
      why = "namespaces: " + err;
      return;
    }
    const TestCA ca = MakeCA(63, "realtun ca", {"10.72.0.0/16"});
    const TestHost ha = MakeHost(ca, {.name = "a", .networks = {"10.72.0.1/24"}});
    const TestHost hb = MakeHost(ca, {.name = "b", .networks = {"10.72.0.2/24"}});
    const std::string common =
        "firewall:\n"
        "  outbound: [{port: any, proto: any, host: any}]\n"
        "  inbound: [{port: any, proto: any, host: any}]\n"
        "handshakes:\n  try_interval: 50ms\n  retries: 12\n"
        "logging:\n  level: error\n"
        "tun:\n  dev: dz0\n  mtu: 1300\n"
        "static_host_map:\n  '10.72.0.1': ['10.71.0.1:4242']\n  '10.72.0.2': ['10.71.0.2:4242']\n";
    const std::string listen = "host: '0.0.0.0'\n  port: 4242";
    // Another build's node may be named, to compare two engines in one run.
    const char* env = std::getenv("KORVEL_ENGINE_NODE");
    const std::string node = env ? env : KORVEL_ENGINE_NODE;
    a = std::make_unique<NsChild>(
        lab.Ns("a"), node,
        std::vector<std::string>{lab.Write("a.yaml", HostConfig(ca.pem, ha, common, listen))});
    b = std::make_unique<NsChild>(
        lab.Ns("b"), node,
        std::vector<std::string>{lab.Write("b.yaml", HostConfig(ca.pem, hb, common, listen))});
    if (a->Line(10000).value_or("") != "ready" || b->Line(10000).value_or("") != "ready") {
      why = "a node didn't start";
      return;
    }
    if (a->Ask("sink 5201") != "sinking 5201" || b->Ask("sink 5201") != "sinking 5201") {
      why = "no sink";
      return;
    }
    // The first packets start the handshake.
    std::string got;
    for (int i = 0; i < 20 && (got.empty() || got == "rtt lost"); ++i)
      got = a->Ask("rtt 10.72.0.2 1", 3000);
    if (!got.starts_with("rtt ") || got == "rtt lost") why = "no tunnel: " + got;
    fa = std::make_unique<NsChild>(
        lab.Ns("a"), KORVEL_ENGINE_FLOOR,
        std::vector<std::string>{"fl0", "10.73.0.1/24", "4243", "10.71.0.2", "4243"});
    fb = std::make_unique<NsChild>(
        lab.Ns("b"), KORVEL_ENGINE_FLOOR,
        std::vector<std::string>{"fl0", "10.73.0.2/24", "4243", "10.71.0.1", "4243"});
    floor = fa->Line(5000).value_or("") == "ready" && fb->Line(5000).value_or("") == "ready";
  }
};

// A metric of n's engine, 0 when it has none.
int64_t Metric(NsChild& n, std::string_view name) {
  const std::string want = fmt::format("metric {} ", name);
  const std::string s = n.Ask(fmt::format("metric {}", name));
  return s.starts_with(want) && s != want + "none" ? std::stoll(s.substr(want.size())) : 0;
}

int64_t Cpu(NsChild& n) {
  const std::string s = n.Ask("cpu");
  return s.starts_with("cpu ") ? std::stoll(s.substr(4)) : 0;
}

// The voluntary context switches of each of n's threads by thread id, read
// from /proc (any build's node, with no command of its own).
std::map<std::string, int64_t> Switches(const NsChild& n) {
  std::map<std::string, int64_t> out;
  const std::filesystem::path tasks = fmt::format("/proc/{}/task", n.pid());
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream in(t.path() / "status");
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("voluntary_ctxt_switches:"))
        out[t.path().filename().string()] = std::stoll(line.substr(24));
  }
  return out;
}
// The switches between two readings of the threads that live across both.
int64_t SwitchesBetween(const std::map<std::string, int64_t>& a,
                        const std::map<std::string, int64_t>& b) {
  int64_t n = 0;
  for (const auto& [tid, v] : b)
    if (auto it = a.find(tid); it != a.end()) n += v - it->second;
  return n;
}

struct Transfer {
  double seconds = 0, bytes = 0, tx_cpu = 0, rx_cpu = 0, tx_switches = 0, rx_switches = 0;
  // The segments the TCP senders sent again (a lost or reordered one each).
  double retrans = 0;
};

// One transfer from a to b's address; false when it failed.
bool Run(RealLab& l, const std::string& to, int64_t bytes, int streams, Transfer& t) {
  const auto sa0 = Switches(*l.a), sb0 = Switches(*l.b);
  const int64_t ca0 = Cpu(*l.a), cb0 = Cpu(*l.b);
  const std::string r = l.a->Ask(fmt::format("send {} 5201 {} {}", to, bytes, streams), 120000);
  const int64_t ca1 = Cpu(*l.a), cb1 = Cpu(*l.b);
  t.tx_switches += static_cast<double>(SwitchesBetween(sa0, Switches(*l.a)));
  t.rx_switches += static_cast<double>(SwitchesBetween(sb0, Switches(*l.b)));
  std::istringstream in(r);
  std::string word;
  int64_t n = 0, us = 0, retrans = 0;
  in >> word >> n >> us >> retrans;
  if (word != "sent" || us <= 0) return false;
  t.retrans += static_cast<double>(retrans);
  t.seconds += static_cast<double>(us) / 1e6;
  t.bytes += static_cast<double>(n);
  t.tx_cpu += static_cast<double>(ca1 - ca0) / 1e6;
  t.rx_cpu += static_cast<double>(cb1 - cb0) / 1e6;
  return true;
}

void BM_RealTun(benchmark::State& state) {
  RealLab& l = RealLab::Get();
  if (l.why) {
    state.SkipWithError(("skipped: " + *l.why).c_str());
    return;
  }
  const int streams = static_cast<int>(state.range(0));
  constexpr int64_t kBytes = int64_t{256} << 20;
  Transfer bare, overlay;
  // Datagrams the receiver refused as replays: each a packet lost, that a
  // sender's threads let fall out of the replay window's order.
  const int64_t replayed0 = Metric(*l.b, metric::kRxReplayed);
  for (auto _ : state) {
    if (!Run(l, "10.71.0.2", kBytes, streams, bare) ||
        !Run(l, "10.72.0.2", kBytes, streams, overlay)) {
      state.SkipWithError("a transfer failed");
      return;
    }
  }
  const auto gbps = [](const Transfer& t) { return t.bytes * 8 / t.seconds / 1e9; };
  const auto per_gb = [](double cpu, const Transfer& t) { return cpu / (t.bytes / 1e9); };
  state.counters["overlay_Gbps"] = gbps(overlay);
  state.counters["bare_Gbps"] = gbps(bare);
  state.counters["ratio"] = gbps(overlay) / gbps(bare);
  state.counters["tx_cpu_s_per_GB"] = per_gb(overlay.tx_cpu, overlay);
  state.counters["rx_cpu_s_per_GB"] = per_gb(overlay.rx_cpu, overlay);
  state.counters["bare_tx_cpu_s_per_GB"] = per_gb(bare.tx_cpu, bare);
  state.counters["bare_rx_cpu_s_per_GB"] = per_gb(bare.rx_cpu, bare);
  state.counters["tx_waits_per_GB"] = per_gb(overlay.tx_switches, overlay);
  state.counters["rx_waits_per_GB"] = per_gb(overlay.rx_switches, overlay);
  state.counters["rx_replayed"] =
      static_cast<double>(Metric(*l.b, metric::kRxReplayed) - replayed0);
  // Each a segment lost or reordered inside the tunnel (or, bare, the
  // namespaces' own link): the senders' tcpi_total_retrans a transfer.
  const double runs = static_cast<double>(state.iterations());
  state.counters["retrans"] = overlay.retrans / runs;
  state.counters["bare_retrans"] = bare.retrans / runs;
}
BENCHMARK(BM_RealTun)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

void BM_RealTunRtt(benchmark::State& state) {
  RealLab& l = RealLab::Get();
  if (l.why) {
    state.SkipWithError(("skipped: " + *l.why).c_str());
    return;
  }
  // With KORVEL_ENGINE_TRACE_DIR set, nodes of a tracing build write the
  // time stamps of these round trips' stages to a.txt and b.txt there, and
  // the floor's forwarders theirs to fa.txt and fb.txt.
  const char* trace_dir = std::getenv("KORVEL_ENGINE_TRACE_DIR");
  if (trace_dir) {
    (void)l.a->Ask("trace /dev/null");
    (void)l.b->Ask("trace /dev/null");
    if (l.floor) {
      (void)l.fa->Ask("trace /dev/null");
      (void)l.fb->Ask("trace /dev/null");
    }
  }
  double overlay = 0, bare = 0, floor = 0, ab = 0, ba = 0;
  int runs = 0;
  const auto us = [](const std::string& r) {
    return r.starts_with("rtt ") && r != "rtt lost" ? std::stod(r.substr(4)) : -1.0;
  };
  for (auto _ : state) {
    const double o1 = us(l.a->Ask("rtt 10.72.0.2 200")), o2 = us(l.b->Ask("rtt 10.72.0.1 200"));
    const double b1 = us(l.a->Ask("rtt 10.71.0.2 200")), b2 = us(l.b->Ask("rtt 10.71.0.1 200"));
    if (o1 < 0 || o2 < 0 || b1 < 0 || b2 < 0) {
      state.SkipWithError("an echo got no answer");
      return;
    }
    if (l.floor) {
      const double f1 = us(l.a->Ask("rtt 10.73.0.2 200")), f2 = us(l.b->Ask("rtt 10.73.0.1 200"));
      if (f1 < 0 || f2 < 0) {
        state.SkipWithError("an echo through the floor got no answer");
        return;
      }
      floor += (f1 + f2) / 2;
    }
    overlay += (o1 + o2) / 2;
    bare += (b1 + b2) / 2;
    ab += o1;
    ba += o2;
    ++runs;
  }
  if (trace_dir) {
    (void)l.a->Ask(fmt::format("trace {}/a.txt", trace_dir));
    (void)l.b->Ask(fmt::format("trace {}/b.txt", trace_dir));
    if (l.floor) {
      (void)l.fa->Ask(fmt::format("trace {}/fa.txt", trace_dir));
      (void)l.fb->Ask(fmt::format("trace {}/fb.txt", trace_dir));
    }
  }
  state.counters["overlay_rtt_us"] = overlay / runs;
  state.counters["overlay_rtt_a_to_b_us"] = ab / runs;
  state.counters["overlay_rtt_b_to_a_us"] = ba / runs;
  state.counters["bare_rtt_us"] = bare / runs;
  state.counters["ratio"] = overlay / bare;
  if (l.floor) {
    state.counters["floor_rtt_us"] = floor / runs;
    state.counters["floor_ratio"] = floor / bare;
    state.counters["overlay_over_floor"] = overlay / floor;
  }
}
BENCHMARK(BM_RealTunRtt)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The two nodes of the real-tun cases idle for 10 s after an echo each way
// (what a node does after its last packet): the CPU milliseconds each
// spends a second meanwhile, which waiting for more must not raise.
void BM_NodesIdle(benchmark::State& state) {
  RealLab& l = RealLab::Get();
  if (l.why) {
    state.SkipWithError(("skipped: " + *l.why).c_str());
    return;
  }
  double a = 0, b = 0, seconds = 0;
  for (auto _ : state) {
    if (l.a->Ask("rtt 10.72.0.2 1") == "rtt lost" || l.b->Ask("rtt 10.72.0.1 1") == "rtt lost") {
      state.SkipWithError("an echo got no answer");
      return;
    }
    const int64_t a0 = Cpu(*l.a), b0 = Cpu(*l.b);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    a += static_cast<double>(Cpu(*l.a) - a0) / 1e3;
    b += static_cast<double>(Cpu(*l.b) - b0) / 1e3;
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["a_cpu_ms_per_s"] = a / seconds;
  state.counters["b_cpu_ms_per_s"] = b / seconds;
}
BENCHMARK(BM_NodesIdle)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
