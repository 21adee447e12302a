// The Internet checksum (RFC 1071) of IP headers and ICMP messages: a
// one's-complement sum of 16-bit big-endian words, folded and inverted.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace korvel::dadaze::engine {

// The 32-bit words of the first n / 4 * 4 bytes at p, as they lie in
// memory, added (into 64 bits, which no packet can overflow): with AVX2
// where the host has it, 32 bytes a step.
uint64_t SumWords(const uint8_t* p, size_t n);
// The same while the n bytes are copied from src to dst (all of them), in
// one pass: a piece the sender cuts is read once.
uint64_t CopySumWords(uint8_t* dst, const uint8_t* src, size_t n);

// The rest of a sum whose words (SumWords of the n bytes at p) are wide:
// folded, in the big-endian order, with the last one to three bytes.
inline uint32_t FinishSum(uint64_t wide, const uint8_t* p, size_t n, uint32_t acc) {
  size_t i = n & ~size_t{3};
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

// Adds the n bytes at p (an odd last byte as the high half of a word).
// The sum doesn't depend on the order of the bytes in a word (the RFC's
// byte-order independence): 32-bit words are added as they lie in memory
// (SumWords), folded to 16 bits and turned to the big-endian order once at
// the end. That runs without a carry test per word: the sender sums every
// byte it sends.
inline uint32_t ChecksumAdd(const uint8_t* p, size_t n, uint32_t acc = 0) {
  return FinishSum(SumWords(p, n), p, n, acc);
}
// Copies n bytes from src to dst and adds them as ChecksumAdd does.
inline uint32_t ChecksumCopy(uint8_t* dst, const uint8_t* src, size_t n, uint32_t acc = 0) {
  return FinishSum(CopySumWords(dst, src, n), dst, n, acc);
}
// The checksum of a sum.
inline uint16_t ChecksumFold(uint32_t acc) {
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<uint16_t>(~acc);
}

}  // namespace korvel::dadaze::engine
