// One engine node for the three-namespace test: `korvel_dadaze_engine_node
// CONFIG` runs the engine of that configuration file with the Linux tun
// (or none, with tun.disabled), prints "ready" once it runs, and then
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
// End of input stops the engine; the process then exits 0. The engine's
// own log goes to standard error as well.
#include <fcntl.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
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

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "base/file.h"
#include "base/log.h"
#include "dadaze/engine/engine.h"
#include "dadaze/engine/testing/captured_log.h"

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

// A listener that takes every connection and closes it, on its own thread
// for the life of the process.
bool Serve(uint16_t port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in6 any = Sock6(IPAddr::V6({}), port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return false;
  }
  std::thread([fd] {
    for (;;) {
      const int c = ::accept(fd, nullptr, nullptr);
      if (c >= 0) ::close(c);
    }
  }).detach();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: korvel_dadaze_engine_node CONFIG\n";
    return 2;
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
  auto ctl = Create(*config, false, "korvel-nstest", log);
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
