// The two forms of an ECDSA signature: the fixed-size r || s of JWS, COSE
// and the wire (each half big-endian, zero-padded to the curve's size) and
// the DER ECDSA-Sig-Value that OpenSSL and WebAuthn use. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/encoding.h"

namespace korvel::crypto {

// r || s (an even number of bytes, at least 2) as DER; nullopt otherwise.
std::optional<Bytes> EcdsaRawToDer(std::span<const uint8_t> raw);

// A DER signature that fills all of der as r || s with halves of `half`
// bytes (32 for P-256); nullopt when it does not parse or a number is
// longer than half.
std::optional<Bytes> EcdsaDerToRaw(std::span<const uint8_t> der, size_t half = 32);

}  // namespace korvel::crypto
