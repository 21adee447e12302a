// Test-only: software signers for code that seals or verifies envelopes:
// Ed25519 signers on fixed or random seeds, and a P-256 signer that can
// also give its signatures in DER. Every signer here is immutable after
// construction and may be shared by threads. Never used outside tests and
// benchmarks (real keys live in key stores and the signer process).
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/encoding.h"
#include "base/error.h"
#include "crypto/key.h"
#include "protocol/keys.h"

namespace korvel::protocol::testing {

// An Ed25519 signer whose 32-byte seed is `b` repeated: the same key in
// every run, and another key for each byte.
std::shared_ptr<Ed25519Signer> SeededEd25519(uint8_t b);

// An Ed25519 signer on a fresh random seed.
std::shared_ptr<Ed25519Signer> RandomEd25519();

// An "es256" signer on a fresh random P-256 key.
class Es256Signer final : public Signer {
 public:
  Es256Signer();

  // ("es256", the 65-byte uncompressed point).
  PublicKey Public() const override { return public_; }
  // The wire's 64-byte r || s form.
  Result<Bytes> Sign(std::span<const uint8_t> msg) const override;
  // The same signature in DER, which the wire refuses.
  Bytes SignDer(std::span<const uint8_t> msg) const;

 private:
  crypto::PrivateKey key_;
  PublicKey public_;
};

}  // namespace korvel::protocol::testing
