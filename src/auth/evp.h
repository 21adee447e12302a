// PublicKey: an RSA, ECDSA P-256 or Ed25519 public key held as an OpenSSL
// EVP key, with the signature checks the token and passkey verifiers need.
// A PublicKey is immutable once made; copies share the key, and checks may
// run on any number of threads at once.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <optional>
#include <span>

#include "base/encoding.h"

namespace korvel::auth {

class PublicKey {
 public:
  enum class Type { kNone, kRSA, kP256, kEd25519 };

  PublicKey() = default;
  // From a big-endian modulus and exponent; nullopt when OpenSSL refuses them.
  static std::optional<PublicKey> RSA(std::span<const uint8_t> n, std::span<const uint8_t> e);
  // From 32-byte affine coordinates; nullopt unless the point lies on P-256.
  static std::optional<PublicKey> P256(std::span<const uint8_t> x, std::span<const uint8_t> y);
  // From the 32-byte raw key.
  static std::optional<PublicKey> Ed25519(std::span<const uint8_t> raw);
  // Takes one reference on pkey (an RSA, P-256 or Ed25519 key); nullopt for
  // other kinds.
  static std::optional<PublicKey> FromEvp(EVP_PKEY* pkey);

  Type type() const { return type_; }
  // Modulus bits of an RSA key; 0 for the others.
  int bits() const { return bits_; }

  // RSASSA-PKCS1-v1_5 with SHA-256; false for a key of another type.
  bool VerifyRS256(std::span<const uint8_t> msg, std::span<const uint8_t> sig) const;
  // ECDSA P-256 over SHA-256(msg); `der` is a DER ECDSA-Sig-Value.
  bool VerifyES256Der(std::span<const uint8_t> msg, std::span<const uint8_t> der) const;
  // The same with a 64-byte r||s signature (big-endian halves).
  bool VerifyES256Raw(std::span<const uint8_t> msg, std::span<const uint8_t> sig) const;
  // Plain Ed25519 over msg itself.
  bool VerifyEd25519(std::span<const uint8_t> msg, std::span<const uint8_t> sig) const;

 private:
  bool DigestVerify(const EVP_MD* md, std::span<const uint8_t> msg,
                    std::span<const uint8_t> sig) const;
  std::shared_ptr<EVP_PKEY> key_;
  Type type_ = Type::kNone;
  int bits_ = 0;
};

}  // namespace korvel::auth
