// An underlay address: an IP address and a UDP port, with the text form
// "a.b.c.d:port" or "[v6]:port" and conversions to and from socket
// addresses. A value type; pure functions.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/ip.h"

namespace korvel::dadaze::engine {

struct AddrPort {
  IPAddr ip;
  uint16_t port = 0;

  bool valid() const { return ip.valid(); }
  std::string String() const;
  // "1.2.3.4:4242", "[fd00::1]:4242"; the address must be literal.
  static Result<AddrPort> Parse(std::string_view s);
  // The socket address, IPv4 addresses as IPv4-mapped when v6 is true (a
  // dual-stack socket).
  socklen_t ToSockaddr(sockaddr_storage& out, bool v6) const;
  // Mapped IPv4 addresses come back as IPv4.
  static AddrPort FromSockaddr(const sockaddr_storage& sa);

  auto operator<=>(const AddrPort&) const = default;
};

}  // namespace korvel::dadaze::engine
