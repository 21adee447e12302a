/*
 * Classifies an IPv4 prefix by its two end addresses alone, without looking at what lies between
 * them. PublicV4 takes the given address as the first end, gets the other from lastAddr, and tests
 * both against constant ranges. The tables are filled during static initialisation and not changed
 * afterwards.
 */
#include "render/dadaze/public_v4.h"

#include <array>
#include <cstdint>

namespace korvel::render::dadaze {
namespace {

// p4 builds a.b.c.d/len without masking.
IPPrefix p4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, int len) {
  return IPPrefix(IPAddr::V4({a, b, c, d}), len);
}

const std::array<IPPrefix, 14> kReservedV4 = {
    p4(0, 0, 0, 0, 8),      p4(10, 0, 0, 0, 8),         p4(127, 0, 0, 0, 8),
    p4(169, 254, 0, 0, 16), p4(172, 16, 0, 0, 12),      p4(192, 0, 0, 0, 29),
    p4(192, 0, 0, 170, 31), p4(192, 0, 2, 0, 24),       p4(192, 168, 0, 0, 16),
    p4(198, 18, 0, 0, 15),  p4(198, 51, 100, 0, 24),    p4(203, 0, 113, 0, 24),
    p4(240, 0, 0, 0, 4),    p4(255, 255, 255, 255, 32),
};
const IPPrefix kSharedV4 = p4(100, 64, 0, 0, 10);
const IPPrefix kMulticastV4 = p4(224, 0, 0, 0, 4);

// The prefix's address with every host bit set; the address need not be masked.
IPAddr lastAddr(IPPrefix p) {
  std::array<uint8_t, 4> b = p.Addr().As4();
  int len = p.Bits();
  for (int i = 0; i < 4; ++i) {
    int keep = len - 8 * i;
    if (keep >= 8) continue;
    uint8_t host = keep <= 0 ? 0xFF : static_cast<uint8_t>(0xFF >> keep);
    b[i] |= host;
  }
  return IPAddr::V4(b);
}

bool InReserved(IPAddr a) {
  for (const IPPrefix& r : kReservedV4)
    if (r.Contains(a)) return true;
  return false;
}

}  // namespace

bool PublicV4(IPPrefix p) {
  if (!p.valid() || !p.Addr().Is4()) return false;
  IPAddr first = p.Addr();
  IPAddr last = lastAddr(p);
  if (InReserved(first) && InReserved(last)) return false;
  if (kSharedV4.Contains(first) && kSharedV4.Contains(last)) return false;
  if (kMulticastV4.Contains(first) && kMulticastV4.Contains(last)) return false;
  return true;
}

}  // namespace korvel::render::dadaze
