/*
 * Builds small IPv4 and IPv6 packets with their checksums filled in, and takes packets apart again
 * for comparison. UDPPacket, TCPSyn and EchoRequest each lay out an upper-layer message and hand
 * it to Wrap, which adds the IP header and writes both kinds of checksum. Read goes the other way
 * and returns the addresses, ports or ICMP type, and payload.
 */
#include "dadaze/engine/testing/packets.h"

#include <cstring>

#include "dadaze/engine/checksum.h"

namespace korvel::dadaze::engine::testing {
namespace {

void Put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

// An IP packet around an upper-layer message whose checksum sits at
// csum_at inside it (computed over the pseudo-header).
Bytes Wrap(IPAddr src, IPAddr dst, uint8_t proto, Bytes l4, size_t csum_at) {
  // The source alone picks the IP version, so dst must be of the same family.
  const size_t hlen = src.Is4() ? 20 : 40;
  Bytes b(hlen + l4.size());
  std::memcpy(b.data() + hlen, l4.data(), l4.size());
  uint32_t pseudo = 0;
  if (src.Is4()) {
    b[0] = 0x45;
    Put16(b, 2, static_cast<uint16_t>(b.size()));
    b[8] = 64;
    b[9] = proto;
    std::memcpy(b.data() + 12, src.data(), 4);
    std::memcpy(b.data() + 16, dst.data(), 4);
    // Summed last, since it covers the header fields set above.
    Put16(b, 10, ChecksumFold(ChecksumAdd(b.data(), 20)));
    pseudo = ChecksumAdd(b.data() + 12, 8) + proto + static_cast<uint32_t>(l4.size());
  } else {
    b[0] = 0x60;
    // IPv6 counts only what follows its header, IPv4 the whole packet: a 13-byte message gives 13
    // here and 33 there.
    Put16(b, 4, static_cast<uint16_t>(l4.size()));
    b[6] = proto;
    b[7] = 64;
    std::memcpy(b.data() + 8, src.data(), 16);
    std::memcpy(b.data() + 24, dst.data(), 16);
    pseudo = ChecksumAdd(b.data() + 8, 32) + proto + static_cast<uint32_t>(l4.size());
  }
  if (proto == 1) pseudo = 0;  // ICMPv4 has no pseudo-header
  Put16(b, hlen + csum_at, ChecksumFold(ChecksumAdd(b.data() + hlen, l4.size(), pseudo)));
  return b;
}

}  // namespace

Bytes UDPPacket(IPAddr src, IPAddr dst, uint16_t sport, uint16_t dport, std::string_view payload) {
  Bytes l4(8 + payload.size());
  Put16(l4, 0, sport);
  Put16(l4, 2, dport);
  Put16(l4, 4, static_cast<uint16_t>(l4.size()));
  std::memcpy(l4.data() + 8, payload.data(), payload.size());
  return Wrap(src, dst, 17, std::move(l4), 6);
}

Bytes TCPSyn(IPAddr src, IPAddr dst, uint16_t sport, uint16_t dport) {
  Bytes l4(20);
  Put16(l4, 0, sport);
  Put16(l4, 2, dport);
  // The high four bits hold the header length in 4-byte words: 5 words are the 20 bytes of l4,
  // with no options.
  l4[12] = 5 << 4;
  l4[13] = 0x02;  // SYN
  Put16(l4, 14, 65535);
  return Wrap(src, dst, 6, std::move(l4), 16);
}

Bytes EchoRequest(IPAddr src, IPAddr dst, uint16_t id, uint16_t seq) {
  Bytes l4(8 + 8);
  l4[0] = src.Is4() ? 8 : 128;
  Put16(l4, 4, id);
  Put16(l4, 6, seq);
  std::memcpy(l4.data() + 8, "korvel71", 8);
  return Wrap(src, dst, src.Is4() ? 1 : 58, std::move(l4), 2);
}

Seen Read(const Bytes& b) {
  Seen s;
  if (b.empty()) return s;
  size_t hlen;
  if (b[0] >> 4 == 4) {
    // The low four bits count 4-byte words, so 0x45 gives 20.
    hlen = static_cast<size_t>(b[0] & 0x0f) * 4;
    s.proto = b[9];
    s.src = IPAddr::V4({b[12], b[13], b[14], b[15]});
    s.dst = IPAddr::V4({b[16], b[17], b[18], b[19]});
  } else {
    hlen = 40;
    s.proto = b[6];
    std::array<uint8_t, 16> a, d;
    std::memcpy(a.data(), b.data() + 8, 16);
    std::memcpy(d.data(), b.data() + 24, 16);
    s.src = IPAddr::V6(a);
    s.dst = IPAddr::V6(d);
  }
  // With fewer than 8 bytes after the IP header, only the protocol and addresses are filled in.
  if (b.size() < hlen + 8) return s;
  if (s.proto == 17 || s.proto == 6) {
    s.sport = static_cast<uint16_t>(b[hlen] << 8 | b[hlen + 1]);
    s.dport = static_cast<uint16_t>(b[hlen + 2] << 8 | b[hlen + 3]);
  } else {
    s.icmp_type = b[hlen];
  }
  // TCP is taken to have a bare 20-byte header, as TCPSyn builds it; options would show up at the
  // start of payload.
  const size_t l4 = s.proto == 6 ? 20 : 8;
  if (b.size() > hlen + l4) s.payload.assign(b.begin() + hlen + l4, b.end());
  return s;
}

}  // namespace korvel::dadaze::engine::testing
