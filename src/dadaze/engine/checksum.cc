#include "dadaze/engine/checksum.h"

#include <immintrin.h>

namespace korvel::dadaze::engine {
namespace {

// Without a dst, the words are only added.
template <bool kCopy>
uint64_t WordsPlain(uint8_t* dst, const uint8_t* p, size_t n) {
  uint64_t a = 0, b = 0;
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    uint32_t w[4];
    std::memcpy(w, p + i, 16);
    if constexpr (kCopy) std::memcpy(dst + i, w, 16);
    a += w[0];
    b += w[1];
    a += w[2];
    b += w[3];
  }
  for (; i + 4 <= n; i += 4) {
    uint32_t w;
    std::memcpy(&w, p + i, 4);
    if constexpr (kCopy) std::memcpy(dst + i, &w, 4);
    a += w;
  }
  if constexpr (kCopy) std::memcpy(dst + i, p + i, n - i);
  return a + b;
}

// Each 32-byte step's eight words widened to 64-bit lanes and added there.
template <bool kCopy>
__attribute__((target("avx2"))) uint64_t WordsAvx2(uint8_t* dst, const uint8_t* p, size_t n) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i a = zero, b = zero;
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    if constexpr (kCopy) _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), v);
    a = _mm256_add_epi64(a, _mm256_unpacklo_epi32(v, zero));
    b = _mm256_add_epi64(b, _mm256_unpackhi_epi32(v, zero));
  }
  a = _mm256_add_epi64(a, b);
  alignas(32) uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), a);
  return lanes[0] + lanes[1] + lanes[2] + lanes[3] +
         WordsPlain<kCopy>(kCopy ? dst + i : nullptr, p + i, n - i);
}

bool HasAvx2() {
  static const bool on = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return on;
}

}  // namespace

uint64_t SumWords(const uint8_t* p, size_t n) {
  return HasAvx2() ? WordsAvx2<false>(nullptr, p, n) : WordsPlain<false>(nullptr, p, n);
}

uint64_t CopySumWords(uint8_t* dst, const uint8_t* src, size_t n) {
  return HasAvx2() ? WordsAvx2<true>(dst, src, n) : WordsPlain<true>(dst, src, n);
}

}  // namespace korvel::dadaze::engine
