// Threshold secret sharing byte by byte over GF(2^8) (reduction polynomial
// 0x11B): a secret split into n shares of which any k rebuild it. The
// ceremony keeps every offline key only as such shares. Pure functions; the
// caller zeroes the secret, the shares and the rebuilt result.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"

namespace korvel::ceremony {

// Fills the span completely or fails; the ceremony's randomness.
using RandomSource = std::function<Status(std::span<uint8_t>)>;
// The system's cryptographic random generator.
Status SystemRandom(std::span<uint8_t> out);

struct Share {
  uint8_t X = 0;  // 1 to 255
  Bytes Y;        // as long as the secret
  void Wipe();
};

uint8_t gfMul(uint8_t a, uint8_t b);
uint8_t gfInv(uint8_t a);  // a^254; 0 for 0

// n shares with X = 1..n; random defaults to SystemRandom. The shares are
// sized once and never grow.
Result<std::vector<Share>> Split(std::span<const uint8_t> secret, int n, int k,
                                 const RandomSource& random = nullptr);
// The secret interpolated at 0 from every share given. Fewer shares than
// the threshold give a wrong secret without an error: callers check the
// result against a key they already hold.
Result<Bytes> Combine(std::span<const Share> shares);

// Zero-fills b in a way the compiler keeps.
void Zero(std::span<uint8_t> b);

}  // namespace korvel::ceremony
