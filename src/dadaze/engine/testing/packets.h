// Overlay packets for engine tests: IPv6 and IPv4 UDP datagrams, TCP SYNs
// and ICMP echo requests with their checksums, and a reader of the fields
// tests look at. Pure functions.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/encoding.h"
#include "base/ip.h"

namespace korvel::dadaze::engine::testing {

Bytes UDPPacket(IPAddr src, IPAddr dst, uint16_t sport, uint16_t dport, std::string_view payload);
Bytes TCPSyn(IPAddr src, IPAddr dst, uint16_t sport, uint16_t dport);
Bytes EchoRequest(IPAddr src, IPAddr dst, uint16_t id, uint16_t seq);

struct Seen {
  IPAddr src, dst;
  uint8_t proto = 0;
  uint16_t sport = 0, dport = 0;
  uint8_t icmp_type = 0;
  std::string payload;  // after the transport header
};
Seen Read(const Bytes& pkt);

}  // namespace korvel::dadaze::engine::testing
