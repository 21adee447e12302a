// The Internet checksum (RFC 1071) of IP headers and ICMP messages: a
// one's-complement sum of 16-bit big-endian words, folded and inverted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace korvel::dadaze::engine {

// Adds the n bytes at p (an odd last byte as the high half of a word),
// eight at a time: the one's-complement sum of 16-bit words is the sum of
// 64-bit ones folded, with their carries added back.
inline uint32_t ChecksumAdd(const uint8_t* p, size_t n, uint32_t acc = 0) {
  uint64_t wide = acc;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    w = __builtin_bswap64(w);  // big-endian words
    wide += w;
    if (wide < w) ++wide;  // the carry out of the top comes back in at the bottom
  }
  wide = (wide & 0xffffffff) + (wide >> 32);
  wide = (wide & 0xffffffff) + (wide >> 32);
  uint32_t sum = static_cast<uint32_t>((wide & 0xffff) + (wide >> 16));
  for (; i + 1 < n; i += 2) sum += uint32_t{p[i]} << 8 | p[i + 1];
  if (n % 2 == 1) sum += uint32_t{p[n - 1]} << 8;
  return sum;
}
// The checksum of a sum.
inline uint16_t ChecksumFold(uint32_t acc) {
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<uint16_t>(~acc);
}

}  // namespace korvel::dadaze::engine
