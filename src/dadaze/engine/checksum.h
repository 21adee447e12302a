// The Internet checksum (RFC 1071) of IP headers and ICMP messages: a
// one's-complement sum of 16-bit big-endian words, folded and inverted.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvel::dadaze::engine {

// Adds the n bytes at p (an odd last byte as the high half of a word).
inline uint32_t ChecksumAdd(const uint8_t* p, size_t n, uint32_t acc = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) acc += uint32_t{p[i]} << 8 | p[i + 1];
  if (n % 2 == 1) acc += uint32_t{p[n - 1]} << 8;
  return acc;
}
// The checksum of a sum.
inline uint16_t ChecksumFold(uint32_t acc) {
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<uint16_t>(~acc);
}

}  // namespace korvel::dadaze::engine
