// HMAC-SHA256 over OpenSSL's EVP_MAC.
#pragma once

#include <cstdint>
#include <span>

#include "base/sha256.h"

namespace korvel::crypto {

// The HMAC-SHA256 of msg under key (any length, empty included).
Digest HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> msg);

}  // namespace korvel::crypto
