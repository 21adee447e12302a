// The Internet checksum (RFC 1071) of IP headers and ICMP messages: a
// one's-complement sum of 16-bit big-endian words, folded and inverted.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace korvel::dadaze::engine {

// Adds the n bytes at p (an odd last byte as the high half of a word).
// The sum doesn't depend on the order of the bytes in a word (the RFC's
// byte-order independence): 32-bit words are added as they lie in memory
// into two 64-bit sums, which can't overflow for any packet, folded to 16
// bits and turned to the big-endian order once at the end. That runs
// without a carry test per word: the sender sums every byte it sends.
inline uint32_t ChecksumAdd(const uint8_t* p, size_t n, uint32_t acc = 0) {
  uint64_t a = 0, b = 0;
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    uint32_t w[4];
    std::memcpy(w, p + i, 16);
    a += w[0];
    b += w[1];
    a += w[2];
    b += w[3];
  }
  for (; i + 4 <= n; i += 4) {
    uint32_t w;
    std::memcpy(&w, p + i, 4);
    a += w;
  }
  uint64_t wide = a + b;
  wide = (wide & 0xffffffff) + (wide >> 32);
  wide = (wide & 0xffffffff) + (wide >> 32);
  wide = (wide & 0xffff) + (wide >> 16);
  wide = (wide & 0xffff) + (wide >> 16);
  wide = (wide & 0xffff) + (wide >> 16);
  uint16_t folded = static_cast<uint16_t>(wide);
  if constexpr (std::endian::native == std::endian::little) folded = __builtin_bswap16(folded);
  uint32_t sum = acc;
  sum = (sum & 0xffff) + (sum >> 16) + folded;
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
