// The Ed25519 keys the harnesses sign with: each one's seed is 32 bytes of
// one value, so the seed generator (SeededEd25519 of the protocol's test
// signers) makes the same keys.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "protocol/keys.h"

namespace korvel::fuzz {

inline std::shared_ptr<protocol::Ed25519Signer> FixedSigner(uint8_t fill) {
  std::array<uint8_t, 32> seed;
  seed.fill(fill);
  return protocol::NewEd25519Signer(protocol::Ed25519KeyFromSeed(seed));
}

}  // namespace korvel::fuzz
