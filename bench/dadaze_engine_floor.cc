// The floor under any userspace tunnel on this host, for the benchmark over
// real tun devices: `korvel_dadaze_engine_floor DEV ADDR/BITS PORT PEER
// PEER_PORT` opens the tun DEV (one packet a read, no offloads) with
// ADDR/BITS, and forwards on two threads with nothing in between: a
// blocking device read goes out as one UDP datagram to PEER:PORT, a
// blocking UDP read goes to the device as it came. No crypto, no lookup, no
// other thread. It prints "ready" once the device is up and ends at the
// end of its input. Built with the engine's tracing, it time-stamps its
// stages as the engine does (the same clock, stages and output), and the
// input line "trace FILE" writes them to FILE ("trace N" answers, or
// "trace off" in a build without them).
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "dadaze/engine/trace.h"

namespace trace = korvel::dadaze::engine::trace;

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: korvel_dadaze_engine_floor DEV ADDR/BITS PORT PEER PEER_PORT\n";
    return 2;
  }
  const std::string dev = argv[1];
  const int tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, dev.c_str(), IFNAMSIZ - 1);
  if (tun < 0 || ::ioctl(tun, TUNSETIFF, &ifr) != 0) {
    std::perror("tun");
    return 1;
  }
  const std::string up = "ip addr add " + std::string(argv[2]) + " dev " + dev +
                         " && ip link set " + dev + " mtu 1300 up";
  if (std::system(up.c_str()) != 0) return 1;
  const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{}, peer{};
  local.sin_family = peer.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[3])));
  peer.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[5])));
  if (::inet_pton(AF_INET, argv[4], &peer.sin_addr) != 1 ||
      ::bind(udp, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(udp, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
    std::perror("udp");
    return 1;
  }
  std::thread([tun, udp] {
    if (trace::kOn) trace::Name("fdev");
    static unsigned char buf[65536];
    for (;;) {
      const ssize_t n = ::read(tun, buf, sizeof buf);
      trace::Mark(trace::Stage::kDeviceRead);
      if (n > 0) (void)::send(udp, buf, static_cast<size_t>(n), 0);
      trace::Mark(trace::Stage::kSent);
    }
  }).detach();
  std::thread([tun, udp] {
    if (trace::kOn) trace::Name("fudp");
    static unsigned char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(udp, buf, sizeof buf, 0);
      trace::Mark(trace::Stage::kUdpRecv);
      if (n > 0) (void)!::write(tun, buf, static_cast<size_t>(n));
      trace::Mark(trace::Stage::kDeviceWritten);
    }
  }).detach();
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.starts_with("trace ")) continue;
    if (!trace::kOn) {
      std::cout << "trace off" << std::endl;
      continue;
    }
    const std::string stamps = trace::Dump();
    std::ofstream(line.substr(6)) << stamps;
    std::cout << "trace " << std::count(stamps.begin(), stamps.end(), '\n') << std::endl;
  }
  // The threads are blocked in their reads: the process ends under them.
  std::_Exit(0);
}
