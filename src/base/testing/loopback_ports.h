// Loopback ports for the servers a test starts. A port found by bind(0) and
// closed again lies in the kernel's ephemeral range, where any outgoing
// connection of a parallel test may take it before the server binds it
// ("address already in use" under a busy run). These come from below that
// range, and each is held by an flock on a file under /tmp for the picking
// process's life, so parallel test processes never hand out the same one.
// Test-only.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <vector>

namespace korvel::testing {

namespace loopback_ports_detail {

inline bool BindsNow(int port, int type) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The first port of the kernel's ephemeral range (32768 when unreadable).
inline int EphemeralLow() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 32768;
  in >> low;
  return low;
}

}  // namespace loopback_ports_detail

// count consecutive loopback ports, each free for TCP and UDP when asked
// and held for this process; 0 when none could be found.
inline int ReserveLoopbackPorts(int count = 1) {
  namespace d = loopback_ports_detail;
  constexpr int kLow = 10000;
  const int high = std::min(d::EphemeralLow(), 32768) - count;
  if (high <= kLow) return 0;
  const std::string dir = "/tmp/korvel-test-ports";
  if (::mkdir(dir.c_str(), 01777) == 0) ::chmod(dir.c_str(), 01777);
  // Each process starts at its own place in the range, so parallel ones
  // seldom try the same ports.
  static std::atomic<unsigned> next{static_cast<unsigned>(::getpid()) * 7919u};
  for (int tries = 0; tries < 4000; ++tries) {
    const int first = kLow + static_cast<int>(next.fetch_add(1) % unsigned(high - kLow));
    std::vector<int> held;
    bool ok = true;
    for (int p = first; ok && p < first + count; ++p) {
      int fd = ::open((dir + "/" + std::to_string(p)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      // An flock is per open file: a second open of a port this process
      // already holds is refused too.
      if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (fd >= 0) ::close(fd);
        ok = false;
        break;
      }
      held.push_back(fd);
      ok = d::BindsNow(p, SOCK_STREAM) && d::BindsNow(p, SOCK_DGRAM);
    }
    if (ok) return first;  // the locks stay held until the process ends
    for (int fd : held) ::close(fd);
  }
  return 0;
}

}  // namespace korvel::testing
