// One engine node for the three-namespace test: `korvel_dadaze_engine_node
// CONFIG` runs the engine of that configuration file with the Linux tun
// (or none, with tun.disabled), prints "ready" once it runs, and then
// answers one command per line on standard input:
//   ping ADDR MS   an ICMPv6 echo to ADDR through the overlay, repeated
//                  until a reply or MS milliseconds: "pong ADDR" or
//                  "timeout ADDR"
//   host ADDR      the tunnel to ADDR: "host ADDR remote=R relay=L" or
//                  "host ADDR none"
//   close ADDR     closes the tunnel, telling the peer: "closed ADDR"
// End of input stops the engine; the process then exits 0. The engine's
// own log goes to standard error.
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "base/file.h"
#include "dadaze/engine/engine.h"

namespace {

using korvel::IPAddr;
using namespace korvel::dadaze::engine;

void Say(const std::string& line) {
  std::cout << line << std::endl;  // flushed: the driver reads line by line
}

bool Ping(const IPAddr& dst, int ms) {
  const int fd = ::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
  if (fd < 0) return false;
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
  Logger log(Level::kInfo);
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
    std::string cmd, addr;
    in >> cmd >> addr;
    korvel::Result<IPAddr> a = IPAddr::Parse(addr);
    if (!a) {
      Say("error " + line);
      continue;
    }
    if (cmd == "ping") {
      int ms = 3000;
      in >> ms;
      Say((Ping(*a, ms) ? "pong " : "timeout ") + addr);
    } else if (cmd == "host") {
      std::optional<HostRecord> h = (*ctl)->HostFor(*a);
      if (!h) {
        Say("host " + addr + " none");
      } else {
        Say("host " + addr + " remote=" + (h->remote.empty() ? "-" : h->remote) +
            " relay=" + (h->relay ? h->relay->String() : "-"));
      }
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
