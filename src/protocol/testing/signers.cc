/*
 * Makes software signing keys for tests from a repeated byte, from random bytes, or from
 * OpenSSL-style P-256 generation. Key generation and DER signing abort on failure instead of
 * returning an error.
 */
#include "protocol/testing/signers.h"

#include <array>
#include <cstdlib>

#include "base/random.h"

namespace korvel::protocol::testing {

std::shared_ptr<Ed25519Signer> SeededEd25519(uint8_t b) {
  std::array<uint8_t, 32> seed;
  seed.fill(b);
  return NewEd25519Signer(Ed25519KeyFromSeed(seed));
}

std::shared_ptr<Ed25519Signer> RandomEd25519() {
  const Bytes seed = RandomBytes(32);
  // The fixed-extent span requires exactly 32 bytes, which is the size requested above.
  return NewEd25519Signer(Ed25519KeyFromSeed(std::span<const uint8_t, 32>(seed.data(), 32)));
}

Es256Signer::Es256Signer() {
  Result<crypto::PrivateKey> key = crypto::PrivateKey::Generate(crypto::KeyType::kP256);
  if (!key) std::abort();  // a test machine without P-256 cannot run the tests
  key_ = std::move(*key);
  // Computed once here, so Public() merely copies it.
  public_ = PublicKey{std::string(kAlgES256), key_.Public().Raw()};
}

Result<Bytes> Es256Signer::Sign(std::span<const uint8_t> msg) const {
  return key_.SignES256Raw(msg);
}

Bytes Es256Signer::SignDer(std::span<const uint8_t> msg) const {
  Result<Bytes> der = key_.SignES256Der(msg);
  if (!der) std::abort();
  return std::move(*der);
}

}  // namespace korvel::protocol::testing
