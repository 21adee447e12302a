// Public keys of the two signing algorithms ("ed25519" and "es256"), their
// derived key ids, validation and signature checks, and the Signer interface
// that every sealer calls. PublicKey is a plain value; the checks are pure and
// may run on any thread. Ed25519Signer is immutable and may be shared.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"
#include "crypto/key.h"

namespace korvel::protocol {

inline constexpr std::string_view kAlgEd25519 = "ed25519";
inline constexpr std::string_view kAlgES256 = "es256";

// "k" and the first 26 lower-case base32 characters of SHA-256 over the
// algorithm name, a zero byte and the raw key. Checks neither input.
std::string Kid(std::string_view alg, std::span<const uint8_t> raw);

// A public key as it travels: ed25519 raw keys are 32 bytes; es256 keys are
// the 65-byte uncompressed P-256 point (0x04 || X || Y).
struct PublicKey {
  std::string Alg;
  Bytes Raw;

  std::string Kid() const { return protocol::Kid(Alg, Raw); }
  // Ok iff Raw fits Alg; kErrInvalidPublicKey, or
  // "protocol: unknown algorithm %q" for an algorithm of neither kind.
  Status Validate() const;
  // True iff sig is a valid signature of msg by this key. ed25519 is pure
  // Ed25519 over the message; es256 is ECDSA over SHA-256 with a 64-byte
  // r||s signature. Never fails otherwise: bad input is just false.
  bool VerifySig(std::span<const uint8_t> msg, std::span<const uint8_t> sig) const;

  bool operator==(const PublicKey&) const = default;
};

// Finds a known key by its id; an outage is reported as (or wraps)
// kErrUnavailable.
using KeyLookup = std::function<Result<PublicKey>(std::string_view kid)>;

// Anything that can sign envelopes: a software key, the signer process's
// backend keys, a device key in a key store. Implementations say themselves
// whether they may be called from several threads.
class Signer {
 public:
  virtual ~Signer() = default;
  virtual PublicKey Public() const = 0;
  // The signature of msg in the form of Public().Alg.
  virtual Result<Bytes> Sign(std::span<const uint8_t> msg) const = 0;
};

using Ed25519PrivateKey = std::array<uint8_t, 64>;  // seed || public key

// Derives the 64-byte private key (seed followed by public key) from a
// 32-byte seed as RFC 8032 does.
Ed25519PrivateKey Ed25519KeyFromSeed(std::span<const uint8_t, 32> seed);

// A software Ed25519 key held in memory. Thread-safe: immutable.
class Ed25519Signer final : public Signer {
 public:
  explicit Ed25519Signer(const Ed25519PrivateKey& key);
  Ed25519Signer(const Ed25519Signer&) = delete;
  Ed25519Signer& operator=(const Ed25519Signer&) = delete;

  // ("ed25519", a fresh copy of the last 32 bytes of the key).
  PublicKey Public() const override;
  // The 64-byte Ed25519 signature; never fails.
  Result<Bytes> Sign(std::span<const uint8_t> msg) const override;

 private:
  Ed25519PrivateKey key_;
  crypto::PrivateKey signing_;  // made once from the seed
};

std::shared_ptr<Ed25519Signer> NewEd25519Signer(const Ed25519PrivateKey& key);

}  // namespace korvel::protocol
