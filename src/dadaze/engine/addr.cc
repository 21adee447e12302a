/*
 * Converts an address and port between text, socket structures and AddrPort. Parse and
 * FromSockaddr both unmap IPv4-mapped addresses, so one IPv4 endpoint compares equal whichever way
 * it came in.
 */
#include "dadaze/engine/addr.h"

#include <fmt/format.h>

#include <charconv>
#include <cstring>

#include "base/gotext.h"

namespace korvel::dadaze::engine {

std::string AddrPort::String() const {
  if (ip.Is6()) return fmt::format("[{}]:{}", ip.String(), port);
  return fmt::format("{}:{}", ip.String(), port);
}

Result<AddrPort> AddrPort::Parse(std::string_view s) {
  std::string_view host, port;
  if (!s.empty() && s[0] == '[') {
    // For "[fd00::1]:4242" close is 8, so the host is the 7 characters from 1 and the port starts
    // at 10.
    const size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':')
      return Fail("address " + Quote(s) + " isn't [host]:port");
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
  } else {
    const size_t colon = s.rfind(':');
    // A second colon is refused, so a bare IPv6 address can't lose its last group to the port.
    if (colon == std::string_view::npos || s.find(':') != colon)
      return Fail("address " + Quote(s) + " isn't host:port");
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
  }
  unsigned p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // The end check refuses "42x", and the range check comes before the cast, which would turn 65536
  // into 0.
  if (ec != std::errc() || end != port.data() + port.size() || port.empty() || p > 65535)
    return Fail("address " + Quote(s) + ": bad port");
  Result<IPAddr> ip = IPAddr::Parse(host);
  if (!ip) return Fail(ip.error());
  return AddrPort{ip->Unmap(), static_cast<uint16_t>(p)};
}

socklen_t AddrPort::ToSockaddr(sockaddr_storage& out, bool v6) const {
  std::memset(&out, 0, sizeof out);
  // An IPv6 address takes the sockaddr_in6 form below even when v6 is false.
  if (ip.Is4() && !v6) {
    auto* a = reinterpret_cast<sockaddr_in*>(&out);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    std::memcpy(&a->sin_addr, ip.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(&out);
  a->sin6_family = AF_INET6;
  a->sin6_port = htons(port);
  const auto b = ip.As16();
  std::memcpy(&a->sin6_addr, b.data(), 16);
  return sizeof(sockaddr_in6);
}

AddrPort AddrPort::FromSockaddr(const sockaddr_storage& sa) {
  // Returned as it stands, with port 0, for any other address family.
  AddrPort out;
  if (sa.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&sa);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &a->sin_addr, 4);
    out.ip = IPAddr::V4(b);
    out.port = ntohs(a->sin_port);
  } else if (sa.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&sa);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &a->sin6_addr, 16);
    out.ip = IPAddr::V6(b).Unmap();
    out.port = ntohs(a->sin6_port);
  }
  return out;
}

}  // namespace korvel::dadaze::engine
