/*
 * Builds in-memory keys, fixed from a seed byte or freshly generated, and signs certificates with
 * them. Each factory keeps the key object beside its raw public and private bytes; SelfSigned
 * takes the public half and passes Func as the signer. Failures abort.
 */
#include "dadaze/cert/testing/soft_key.h"

#include <cstdlib>
#include <optional>

namespace korvel::dadaze::cert::testing {

SoftKey SoftKey::Ed25519(uint8_t seed_byte) {
  SoftKey k;
  k.curve_ = Curve::kCurve25519;
  k.priv_.assign(32, seed_byte);
  std::optional<crypto::PrivateKey> key = crypto::PrivateKey::Ed25519(k.priv_);
  if (!key) std::abort();  // a test machine without Ed25519 cannot run the tests
  k.key_ = std::move(*key);
  // Read from k.key_, since key has been moved from.
  k.pub_ = k.key_.Public().Raw();
  return k;
}

SoftKey SoftKey::P256() {
  Result<crypto::PrivateKey> key = crypto::PrivateKey::Generate(crypto::KeyType::kP256);
  if (!key) std::abort();  // a test machine without P-256 cannot run the tests
  SoftKey k;
  k.curve_ = Curve::kP256;
  k.key_ = std::move(*key);
  k.pub_ = k.key_.Public().Raw();
  k.priv_ = k.key_.RawPrivate();
  return k;
}

SignFunc SoftKey::Func() const {
  // The callback captures its own copy of the key, so it may outlive the SoftKey.
  const crypto::PrivateKey key = key_;
  if (curve_ == Curve::kP256)
    return [key](std::span<const uint8_t> msg) { return key.SignES256Raw(msg); };
  return [key](std::span<const uint8_t> msg) { return key.SignEd25519(msg); };
}

Certificate SelfSigned(Details d, const SoftKey& key) {
  d.public_key = key.Public();
  d.curve = key.curve();
  Result<Certificate> c = Sign(d, nullptr, key.Func());
  if (!c) std::abort();
  return std::move(*c);
}

}  // namespace korvel::dadaze::cert::testing
