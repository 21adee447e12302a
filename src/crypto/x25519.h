// X25519 key agreement (RFC 7748) between a private key and a peer's raw
// public key. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/encoding.h"
#include "base/error.h"
#include "crypto/key.h"

namespace korvel::crypto {

// Every refusal of X25519. Its payload, an X25519Refusal, says why in words
// that callers with their own error texts (HPKE) put after their prefix.
extern const Error kErrX25519;
struct X25519Refusal {
  std::string detail;
};

// The 32-byte shared secret of priv (an X25519 key) and peer_pub (32 raw
// bytes). Refuses a public key of another size, one OpenSSL does not take,
// and a low-order one, whose result is all zeros (RFC 7748 6.1).
Result<Bytes> X25519(const PrivateKey& priv, std::span<const uint8_t> peer_pub);

}  // namespace korvel::crypto
