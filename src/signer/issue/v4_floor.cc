/*
 * Tests an org's IPv4 range in two steps, its shape and then its place in a fixed list of
 * non-public spaces.
 */
#include "signer/issue/v4_floor.h"

#include <fmt/format.h>

#include <array>

namespace korvel::signer {
namespace {

IPPrefix V4(uint8_t a, uint8_t b, int len) { return IPPrefix(IPAddr::V4({a, b, 0, 0}), len); }

}  // namespace

IPPrefix V4RequestBlock() { return V4(100, 124, 14); }

Status V4Floor(const IPPrefix& p) {
  if (!p.valid() || !p.Addr().Is4() || !p.IsCanonical() || p.Bits() < 16 || p.Bits() > 30)
    return Fail(
        fmt::format("signer: the org's IPv4 range {} isn't a masked IPv4 /16 to /30", p.String()));
  const std::array<IPPrefix, 4> kNonPublic{V4(100, 64, 10), V4(10, 0, 8), V4(172, 16, 12),
                                           V4(192, 168, 16)};
  for (const IPPrefix& space : kNonPublic)
    if (space.Contains(p.Addr())) return Ok();
  return Fail(fmt::format(
      "signer: the org's IPv4 range {} isn't in non-public space (100.64.0.0/10, RFC 1918)",
      p.String()));
}

}  // namespace korvel::signer
