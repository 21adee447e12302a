// HKDF with SHA-256 (RFC 5869), its two steps apart. Pure functions; safe
// from any thread.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"

namespace korvel::crypto {

inline constexpr size_t kHkdfHashSize = 32;

// PRK = HMAC-SHA256(salt, ikm) into prk (32 bytes). An empty salt is
// HashLen zero bytes (RFC 5869 2.2).
Status HkdfExtract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm,
                   std::span<uint8_t> prk);
// OKM = T(1) || T(2) ... cut to out.size() (at most 255 * 32 bytes).
Status HkdfExpand(std::span<const uint8_t> prk, std::span<const uint8_t> info,
                  std::span<uint8_t> out);

}  // namespace korvel::crypto
