// One engine node for the three-namespace test: `korvel_dadaze_engine_node
// CONFIG [--no-offloads] [--one-core]` runs the engine of that
// configuration file with the Linux tun (or none, with tun.disabled;
// without the kernel's offloads when told, as an older kernel; on one core
// of those it may use when told, as a host with one core, whose tun then
// has one queue), prints "ready" once it runs, and then
// answers one command per line on standard input:
//   ping ADDR MS [SRC]  an ICMPv6 echo to ADDR through the overlay (from
//                  SRC when given), repeated until a reply or MS
//                  milliseconds: "pong ADDR" or "timeout ADDR"
//   host ADDR      the tunnel to ADDR: "host ADDR remote=R relay=L" or
//                  "host ADDR none"
//   close ADDR     closes the tunnel, telling the peer: "closed ADDR"
//   serve PORT     accepts TCP connections on PORT (and closes them):
//                  "serving PORT"
//   tcp ADDR PORT MS  a TCP connection to [ADDR]:PORT within MS
//                  milliseconds: "tcp connected", "tcp refused" or
//                  "tcp timeout"
//   index ADDR     the tunnel's local index: "index ADDR N" or
//                  "index ADDR none"
//   hosts          "hosts main=N pending=M": established tunnels and
//                  handshakes under way
//   rss            "rss N": the process's resident memory in kB
//   heap           "heap N": the bytes the program holds allocated now, as
//                  the address sanitizer's allocator counts them (freed
//                  memory it keeps aside doesn't count); "heap -1" in a
//                  build without it
//   metric NAME    "metric NAME VALUE" from the engine's registry
//   logs TEXT      the engine's records holding TEXT: "logs N" and then the
//                  first as "LEVEL message k=v ...", or "logs 0"
// and, for the benchmark over real tun devices:
//   sink PORT      accepts TCP connections on PORT and reads each to its
//                  end, then closes it: "sinking PORT"
//   send ADDR PORT BYTES STREAMS  BYTES over STREAMS connections to
//                  ADDR:PORT at once, each ending when the sink has read
//                  all of it: "sent N USEC RETRANS" (USEC from the first
//                  connect to the last close, RETRANS the segments the
//                  connections sent again, their tcpi_total_retrans) or
//                  "send failed"
//   rtt ADDR N     N echo requests one after another (ICMP or ICMPv6 by
//                  the address): "rtt MEAN_USEC" or "rtt lost"
//   cpu            "cpu USEC": user and system time of the process so far
//   vnet           "vnet 1" when the tun carries a virtio-net header (the
//                  kernel's offloads), else "vnet 0"
//   queues DEV     "queues N": the transmit queues device DEV has
//   segment DEV    "segment N": the largest segment DEV takes (its
//                  gso_max_size)
//   trace FILE     writes the packet path's time stamps (a tracing build's,
//                  with the echo requests' own) to FILE and forgets them:
//                  "trace N" lines, or "trace off" in a build without them
// End of input stops the engine; the process then exits 0. The engine's
// own log goes to standard error as well.
#include <fcntl.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVEL_NODE_ASAN 1
#endif
#elif defined(__SANITIZE_ADDRESS__)
#define KORVEL_NODE_ASAN 1
#endif
#ifdef KORVEL_NODE_ASAN
#include <sanitizer/allocator_interface.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/log.h"
#include "dadaze/engine/engine.h"
#include "dadaze/engine/testing/captured_log.h"
#include "dadaze/engine/trace.h"
#include "dadaze/engine/tun.h"

namespace {

using korvel::IPAddr;
using namespace korvel::dadaze::engine;

void Say(const std::string& line) {
  std::cout << line << std::endl;  // flushed: the driver reads line by line
}

sockaddr_in6 Sock6(const IPAddr& a, uint16_t port) {
  sockaddr_in6 s{};
  s.sin6_family = AF_INET6;
  s.sin6_port = htons(port);
  std::memcpy(&s.sin6_addr, a.data(), 16);
  return s;
}

bool Ping(const IPAddr& dst, int ms, const IPAddr& src) {
  const int fd = ::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
  if (fd < 0) return false;
  if (src.valid()) {
    sockaddr_in6 s = Sock6(src, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&s), sizeof s) != 0) {
      ::close(fd);
      return false;
    }
  }
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  std::memcpy(&to.sin6_addr, dst.data(), 16);
  const uint16_t id = static_cast<uint16_t>(::getpid());
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  bool got = false;
  for (uint16_t seq = 1; !got && std::chrono::steady_clock::now() < until; ++seq) {
    icmp6_hdr req{};
    req.icmp6_type = ICMP6_ECHO_REQUEST;
    req.icmp6_id = htons(id);
    req.icmp6_seq = htons(seq);
    (void)::sendto(fd, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    const auto wait_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
    while (!got) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            wait_until - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) != 1) break;
      uint8_t buf[1500];
      sockaddr_in6 from{};
      socklen_t len = sizeof from;
      const ssize_t n =
          ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < static_cast<ssize_t>(sizeof(icmp6_hdr))) continue;
      icmp6_hdr rep;
      std::memcpy(&rep, buf, sizeof rep);
      if (rep.icmp6_type == ICMP6_ECHO_REPLY && ntohs(rep.icmp6_id) == id &&
          std::memcmp(&from.sin6_addr, dst.data(), 16) == 0)
        got = true;
    }
  }
  ::close(fd);
  return got;
}

std::string Connect(const IPAddr& dst, uint16_t port, int ms) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return "error";
  sockaddr_in6 to = Sock6(dst, port);
  std::string out = "timeout";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    out = "connected";
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, ms) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      out = err == 0 ? "connected" : err == ECONNREFUSED ? "refused" : "timeout";
    }
  } else {
    out = errno == ECONNREFUSED ? "refused" : "timeout";
  }
  ::close(fd);
  return out;
}

// A listener on its own thread for the life of the process, handing each
// connection to take.
bool Listen(uint16_t port, void (*take)(int)) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in6 any = Sock6(IPAddr::V6({}), port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return false;
  }
  std::thread([fd, take] {
    for (;;) {
      const int c = ::accept(fd, nullptr, nullptr);
      if (c >= 0) take(c);
    }
  }).detach();
  return true;
}

// Takes every connection and closes it.
bool Serve(uint16_t port) {
  return Listen(port, [](int c) { ::close(c); });
}

sockaddr_storage SockAny(const IPAddr& a, uint16_t port, socklen_t* len) {
  sockaddr_storage ss{};
  if (a.Is4()) {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_port = htons(port);
    const std::array<uint8_t, 4> b = a.As4();
    std::memcpy(&s.sin_addr, b.data(), 4);
    std::memcpy(&ss, &s, sizeof s);
    *len = sizeof s;
  } else {
    sockaddr_in6 s = Sock6(a, port);
    std::memcpy(&ss, &s, sizeof s);
    *len = sizeof s;
  }
  return ss;
}

// Reads every connection to its end on a thread of its own.
bool Sink(uint16_t port) {
  return Listen(port, [](int c) {
    std::thread([c] {
      std::vector<uint8_t> buf(1 << 18);
      while (::read(c, buf.data(), buf.size()) > 0) {
      }
      ::close(c);
    }).detach();
  });
}

// One stream of bytes to the sink; true once the sink has read it all (it
// closes after our end of stream). retrans: the segments it sent again.
bool SendStream(const IPAddr& dst, uint16_t port, int64_t bytes, uint32_t& retrans) {
  const int fd = ::socket(dst.Is4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  socklen_t len = 0;
  sockaddr_storage to = SockAny(dst, port, &len);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), len) == 0;
  std::vector<uint8_t> buf(1 << 18, 'z');
  while (ok && bytes > 0) {
    const ssize_t n =
        ::write(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(bytes, buf.size())));
    if (n <= 0) ok = false;
    bytes -= n;
  }
  if (ok) {
    ::shutdown(fd, SHUT_WR);
    ok = ::read(fd, buf.data(), buf.size()) == 0;
  }
  tcp_info info{};
  socklen_t info_len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &info_len) == 0)
    retrans = info.tcpi_total_retrans;
  ::close(fd);
  return ok;
}

std::string Send(const IPAddr& dst, uint16_t port, int64_t bytes, int streams) {
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> ts;
  std::atomic<bool> ok{true};
  std::atomic<uint64_t> retrans{0};
  for (int i = 0; i < streams; ++i)
    ts.emplace_back([&] {
      uint32_t r = 0;
      if (!SendStream(dst, port, bytes / streams, r)) ok = false;
      retrans += r;
    });
  for (std::thread& t : ts) t.join();
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  if (!ok) return "send failed";
  return "sent " + std::to_string(bytes / streams * streams) + " " + std::to_string(us) + " " +
         std::to_string(retrans.load());
}

uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t acc = 0;
  for (size_t i = 0; i + 1 < n; i += 2) acc += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n % 2) acc += static_cast<uint32_t>(p[n - 1] << 8);
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<uint16_t>(~acc);
}

// The mean round trip of n echo requests sent one after the other, in
// microseconds; -1 when one got no answer within a second.
int64_t Rtt(const IPAddr& dst, int n) {
  const bool v4 = dst.Is4();
  const int fd = v4 ? ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP)
                    : ::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
  if (fd < 0) return -1;
  socklen_t tolen = 0;
  sockaddr_storage to = SockAny(dst, 0, &tolen);
  const uint16_t id = static_cast<uint16_t>(::getpid());
  int64_t total = 0;
  for (int seq = 1; seq <= n; ++seq) {
    uint8_t req[64] = {};
    req[0] = v4 ? ICMP_ECHO : ICMP6_ECHO_REQUEST;
    req[4] = static_cast<uint8_t>(id >> 8);
    req[5] = static_cast<uint8_t>(id);
    req[6] = static_cast<uint8_t>(seq >> 8);
    req[7] = static_cast<uint8_t>(seq);
    if (v4) {  // the kernel sums ICMPv6 itself
      const uint16_t sum = Checksum(req, sizeof req);
      req[2] = static_cast<uint8_t>(sum >> 8);
      req[3] = static_cast<uint8_t>(sum);
    }
    const auto t0 = std::chrono::steady_clock::now();
    korvel::dadaze::engine::trace::Mark(korvel::dadaze::engine::trace::Stage::kEchoSent);
    (void)::sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&to), tolen);
    bool got = false;
    while (!got) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 1000) != 1) break;
      uint8_t buf[1500];
      const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      // A raw IPv4 socket hands over the IP header too.
      const size_t off = v4 && r > 0 ? static_cast<size_t>(buf[0] & 0x0f) * 4 : 0;
      if (r < static_cast<ssize_t>(off + 8)) continue;
      const uint8_t* m = buf + off;
      got = m[0] == (v4 ? ICMP_ECHOREPLY : ICMP6_ECHO_REPLY) && (m[4] << 8 | m[5]) == id &&
            (m[6] << 8 | m[7]) == seq;
    }
    if (!got) {
      ::close(fd);
      return -1;
    }
    korvel::dadaze::engine::trace::Mark(korvel::dadaze::engine::trace::Stage::kEchoGot);
    total +=
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
            .count();
  }
  ::close(fd);
  return total / n;
}

int64_t CpuMicros() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return (int64_t{u.ru_utime.tv_sec} + u.ru_stime.tv_sec) * 1'000'000 + u.ru_utime.tv_usec +
         u.ru_stime.tv_usec;
}

}  // namespace

int main(int argc, char** argv) {
  bool no_offloads = false, one_core = false, usage = argc < 2;
  for (int i = 2; i < argc; ++i) {
    const std::string_view flag = argv[i];
    no_offloads = no_offloads || flag == "--no-offloads";
    one_core = one_core || flag == "--one-core";
    usage = usage || (flag != "--no-offloads" && flag != "--one-core");
  }
  if (usage) {
    std::cerr << "usage: korvel_dadaze_engine_node CONFIG [--no-offloads] [--one-core]\n";
    return 2;
  }
  if (one_core) {
    // The first core of those this process may use, and no other: the
    // engine sizes its queues and readers by its affinity.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    int first = 0;
    while (first < CPU_SETSIZE && !CPU_ISSET(first, &set)) ++first;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    if (::sched_setaffinity(0, sizeof set, &set) != 0) return 1;
  }
  korvel::Result<std::string> text = korvel::ReadFile(argv[1]);
  if (!text) {
    std::cerr << text.error().text() << "\n";
    return 1;
  }
  korvel::dadaze::engine::testing::CapturedLog captured;
  Logger kept = captured.logger(Level::kDebug);
  kept.SetConfigured(Level::kTrace);  // the engine's own logging.level decides
  // Every record to standard error too, as the engine writes by default.
  Logger log(Level::kDebug, [kept](Level l, std::string_view msg, const Fields& f) {
    kept.Log(l, msg, f);
    korvel::LogRecord(LevelName(l), msg, f);
  });
  auto config = LoadConfig(*text, log);
  if (!config) {
    std::cerr << "config: " << config.error().text() << "\n";
    return 1;
  }
  // The tun the engine opens, to tell which path it reads.
  korvel::dadaze::engine::Tun* tun = nullptr;
  korvel::dadaze::engine::DeviceFactory factory;
  if (no_offloads)
    factory = [&tun](const korvel::dadaze::engine::DeviceSpec& spec)
        -> korvel::Result<std::unique_ptr<korvel::dadaze::engine::Device>> {
      korvel::dadaze::engine::DeviceSpec plain = spec;
      plain.offloads = false;
      std::unique_ptr<korvel::dadaze::engine::Tun> t =
          KORVEL_TRY(korvel::dadaze::engine::Tun::Open(plain));
      tun = t.get();
      return std::unique_ptr<korvel::dadaze::engine::Device>(std::move(t));
    };
  auto ctl = Create(*config, false, "korvel-nstest", log, factory);
  if (!ctl) {
    std::cerr << "create: " << ctl.error().text() << "\n";
    return 1;
  }
  if (korvel::Status st = (*ctl)->Start(); !st) {
    std::cerr << "start: " << st.error().text() << "\n";
    (*ctl)->Stop();
    return 1;
  }
  Say("ready");
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, arg;
    in >> cmd >> arg;
    if (cmd == "metric") {
      std::optional<korvel::dadaze::engine::MetricValue> m = LookupMetric(arg);
      Say("metric " + arg + " " + (m ? std::to_string(m->value) : "none"));
      continue;
    }
    if (cmd == "hosts") {
      Say("hosts main=" + std::to_string((*ctl)->MainHosts().size()) +
          " pending=" + std::to_string((*ctl)->PendingHosts().size()));
      continue;
    }
    if (cmd == "rss") {
      std::ifstream status("/proc/self/status");
      std::string l, kb = "-1";
      while (std::getline(status, l))
        if (l.starts_with("VmRSS:")) {
          std::istringstream(l.substr(6)) >> kb;
        }
      Say("rss " + kb);
      continue;
    }
    if (cmd == "heap") {
#ifdef KORVEL_NODE_ASAN
      Say("heap " + std::to_string(__sanitizer_get_current_allocated_bytes()));
#else
      Say("heap -1");
#endif
      continue;
    }
    if (cmd == "logs") {
      const std::string msg = line.substr(line.find(' ') + 1);
      std::vector<std::string> got;
      for (const std::string& l : captured.Lines())
        if (l.find(msg) != std::string::npos) got.push_back(l);
      Say("logs " + std::to_string(got.size()) + (got.empty() ? "" : "\n" + got[0]));
      continue;
    }
    if (cmd == "vnet") {
      Say(tun == nullptr ? "vnet unknown" : tun->Vnet() ? "vnet 1" : "vnet 0");
      continue;
    }
    if (cmd == "trace") {
      namespace trace = korvel::dadaze::engine::trace;
      if (!trace::kOn) {
        Say("trace off");
        continue;
      }
      const std::string stamps = trace::Dump();
      std::ofstream(arg) << stamps;
      Say("trace " + std::to_string(std::count(stamps.begin(), stamps.end(), '\n')));
      continue;
    }
    if (cmd == "queues") {
      int n = 0;
      std::error_code ec;
      for (const auto& e :
           std::filesystem::directory_iterator("/sys/class/net/" + arg + "/queues", ec))
        n += e.path().filename().string().starts_with("tx-") ? 1 : 0;
      Say("queues " + std::to_string(n));
      continue;
    }
    if (cmd == "segment") {
      // rtnetlink's view, as ip prints it (sysfs doesn't show it).
      std::string out;
      if (FILE* p = ::popen(("ip -d link show dev " + arg + " 2>/dev/null").c_str(), "r")) {
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        ::pclose(p);
      }
      const size_t at = out.find("gso_max_size ");
      Say("segment " + (at == std::string::npos
                            ? std::string("none")
                            : std::to_string(std::atol(out.c_str() + at + 13))));
      continue;
    }
    if (cmd == "cpu") {
      Say("cpu " + std::to_string(CpuMicros()));
      continue;
    }
    if (cmd == "sink") {
      Say((Sink(static_cast<uint16_t>(std::stoi(arg))) ? "sinking " : "error ") + arg);
      continue;
    }
    if (cmd == "serve") {
      Say((Serve(static_cast<uint16_t>(std::stoi(arg))) ? "serving " : "error ") + arg);
      continue;
    }
    korvel::Result<IPAddr> a = IPAddr::Parse(arg);
    if (!a) {
      Say("error " + line);
      continue;
    }
    const std::string& addr = arg;
    if (cmd == "ping") {
      int ms = 3000;
      std::string src;
      in >> ms >> src;
      IPAddr from;
      if (!src.empty()) from = *IPAddr::Parse(src);
      Say((Ping(*a, ms, from) ? "pong " : "timeout ") + addr);
    } else if (cmd == "tcp") {
      int port = 0, ms = 2000;
      in >> port >> ms;
      Say("tcp " + Connect(*a, static_cast<uint16_t>(port), ms));
    } else if (cmd == "send") {
      int port = 0, streams = 1;
      int64_t bytes = 0;
      in >> port >> bytes >> streams;
      Say(Send(*a, static_cast<uint16_t>(port), bytes, std::max(streams, 1)));
    } else if (cmd == "rtt") {
      int n = 10;
      in >> n;
      const int64_t us = Rtt(*a, std::max(n, 1));
      Say(us < 0 ? "rtt lost" : "rtt " + std::to_string(us));
    } else if (cmd == "host") {
      std::optional<HostRecord> h = (*ctl)->HostFor(*a);
      if (!h) {
        Say("host " + addr + " none");
      } else {
        Say("host " + addr + " remote=" + (h->remote.empty() ? "-" : h->remote) +
            " relay=" + (h->relay ? h->relay->String() : "-"));
      }
    } else if (cmd == "index") {
      std::optional<HostRecord> h = (*ctl)->HostFor(*a);
      Say("index " + addr + " " + (h ? std::to_string(h->local_index) : "none"));
    } else if (cmd == "close") {
      (*ctl)->CloseTunnel(*a);
      Say("closed " + addr);
    } else {
      Say("error " + line);
    }
  }
  (*ctl)->Stop();
  return 0;
}
