#include "dadaze/engine/checksum.h"

#include <immintrin.h>

namespace korvel::dadaze::engine {
namespace {

uint64_t SumWordsPlain(const uint8_t* p, size_t n) {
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
  return a + b;
}

// Each 32-byte step's eight words widened to 64-bit lanes and added there.
__attribute__((target("avx2"))) uint64_t SumWordsAvx2(const uint8_t* p, size_t n) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i a = zero, b = zero;
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    a = _mm256_add_epi64(a, _mm256_unpacklo_epi32(v, zero));
    b = _mm256_add_epi64(b, _mm256_unpackhi_epi32(v, zero));
  }
  a = _mm256_add_epi64(a, b);
  alignas(32) uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), a);
  return lanes[0] + lanes[1] + lanes[2] + lanes[3] + SumWordsPlain(p + i, n - i);
}

}  // namespace

uint64_t SumWords(const uint8_t* p, size_t n) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2 ? SumWordsAvx2(p, n) : SumWordsPlain(p, n);
}

}  // namespace korvel::dadaze::engine
