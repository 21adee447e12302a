// HPKE (RFC 9180) in base mode for the one suite the system uses:
// DHKEM(X25519, HKDF-SHA256), HKDF-SHA256 and AES-256-GCM, single-shot
// (one message per context, sealed under the base nonce). Pure functions;
// safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/encoding.h"
#include "base/error.h"

namespace korvel::crypto {

// The encapsulated key (the sender's ephemeral X25519 public key) and the
// AEAD tag that follows each ciphertext.
inline constexpr size_t kHpkeEncSize = 32;
inline constexpr size_t kHpkeTagSize = 16;

// Every failure to open: a wrong key, a wrong info or aad, a damaged
// ciphertext; they are not told apart.
extern const Error kErrHpkeOpen;
// A key that is not a usable X25519 key: the wrong size, or a public key
// of low order.
extern const Error kErrHpkeKey;

struct HpkeSealed {
  Bytes enc;         // 32 bytes
  Bytes ciphertext;  // plaintext size + 16
};

// What the key schedule derived, for checks against known answers. It is
// zero-filled when the value ends.
struct HpkeSchedule {
  Bytes shared_secret;  // 32 bytes
  Bytes key;            // 32 bytes
  Bytes base_nonce;     // 12 bytes
  HpkeSchedule() = default;
  HpkeSchedule(const HpkeSchedule&) = delete;
  HpkeSchedule& operator=(const HpkeSchedule&) = delete;
  ~HpkeSchedule();
};

// Seals plaintext to the recipient's 32-byte X25519 public key with a fresh
// ephemeral key.
Result<HpkeSealed> HpkeSeal(std::span<const uint8_t> recipient_pub, std::span<const uint8_t> info,
                            std::span<const uint8_t> aad, std::span<const uint8_t> plaintext);
// The same with the ephemeral private key given, so that known answers can
// be checked; `schedule`, when given, receives what was derived. Never for
// real use: an ephemeral key must not be used twice.
Result<HpkeSealed> HpkeSealWithEphemeral(std::span<const uint8_t> ephemeral_priv,
                                         std::span<const uint8_t> recipient_pub,
                                         std::span<const uint8_t> info,
                                         std::span<const uint8_t> aad,
                                         std::span<const uint8_t> plaintext,
                                         HpkeSchedule* schedule = nullptr);
// Opens a ciphertext sealed to the recipient's 32-byte X25519 private key.
Result<Bytes> HpkeOpen(std::span<const uint8_t> recipient_priv, std::span<const uint8_t> enc,
                       std::span<const uint8_t> info, std::span<const uint8_t> aad,
                       std::span<const uint8_t> ciphertext, HpkeSchedule* schedule = nullptr);

// The 32-byte X25519 public key of a 32-byte private key.
Result<Bytes> X25519Public(std::span<const uint8_t> priv);

}  // namespace korvel::crypto
