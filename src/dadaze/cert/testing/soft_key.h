// Software CA keys for tests of code that makes or reads overlay
// certificates: an Ed25519 or P-256 private key held in memory that signs
// through the library's callback. Immutable after construction; a SoftKey
// may be shared by threads. Never used outside tests.
#pragma once

#include <cstdint>

#include "base/encoding.h"
#include "crypto/key.h"
#include "dadaze/cert/cert.h"

namespace korvel::dadaze::cert::testing {

class SoftKey {
 public:
  // An Ed25519 key whose 32-byte seed is seed_byte repeated.
  static SoftKey Ed25519(uint8_t seed_byte);
  // A new random P-256 key.
  static SoftKey P256();

  Curve curve() const { return curve_; }
  // The public key in the certificate's form, and the private key in the
  // form VerifyPrivateKey and signing-key PEMs take.
  const Bytes& Public() const { return pub_; }
  const Bytes& Private() const { return priv_; }
  // Signs in the curve's 64-byte form; never fails.
  SignFunc Func() const;

 private:
  Curve curve_ = Curve::kCurve25519;
  Bytes pub_, priv_;
  crypto::PrivateKey key_;
};

// d as a self-signed CA of key (its public key and curve filled in).
Certificate SelfSigned(Details d, const SoftKey& key);

}  // namespace korvel::dadaze::cert::testing
