// COSE keys (RFC 9052/9053) as authenticators give credential public keys:
// EC2 keys on P-256 for ES256 and OKP keys on Ed25519 for EdDSA, and the
// WebAuthn signature checks by COSE algorithm. Pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "base/encoding.h"
#include "crypto/key.h"

namespace korvel::auth {

inline constexpr int64_t kCoseES256 = -7;
inline constexpr int64_t kCoseEdDSA = -8;
inline constexpr int64_t kCoseRS256 = -257;

struct CoseKey {
  int64_t kty = 0;
  std::optional<int64_t> alg;
  int64_t crv = 0;
  Bytes x;
  Bytes y;
};

// Decodes one COSE_Key map that fills all of b: its type and algorithm, and
// the curve and coordinates of an EC2 or OKP key (another type's parameters
// are not read). Errors are short texts.
std::expected<CoseKey, std::string> DecodeCoseKey(std::span<const uint8_t> b);

// The public key of an ES256 (EC2, P-256) or EdDSA (OKP, Ed25519) COSE key
// whose parameters agree with its algorithm.
std::expected<crypto::PublicKey, std::string> CosePublicKey(const CoseKey& k);

// A WebAuthn signature under `key` for COSE algorithm `alg`: ES256 with a
// DER signature over SHA-256, EdDSA over the message, RS256 PKCS#1 v1.5.
bool VerifyCoseSignature(int64_t alg, const crypto::PublicKey& key, std::span<const uint8_t> msg,
                         std::span<const uint8_t> sig);

}  // namespace korvel::auth
