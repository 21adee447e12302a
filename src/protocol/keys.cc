/*
 * Derives key ids, validates public keys, checks signatures and makes Ed25519 signatures in
 * memory. Verification goes through a one-entry cache per thread, so repeated checks with one key
 * import it once. A bad public key or signature comes back as an error or false, while a failure
 * of the local signing key aborts the process.
 */
#include "protocol/keys.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/gotext.h"
#include "base/sha256.h"
#include "protocol/errors.h"

namespace korvel::protocol {

std::string Kid(std::string_view alg, std::span<const uint8_t> raw) {
  Sha256Hasher h;
  h.Update(alg);
  const uint8_t zero = 0;
  // The zero byte marks where the algorithm name ends, so no name and key can run together into
  // another pair's input.
  h.Update(std::span<const uint8_t>(&zero, 1));
  h.Update(raw);
  Digest d = h.Finish();
  std::string b32 = Base32EncodeLower(d);
  // SHA-256 gives 52 base32 characters; the 26 kept carry 130 bits, and the id is 27 characters
  // long.
  return "k" + b32.substr(0, 26);
}

Status PublicKey::Validate() const {
  if (Alg == kAlgEd25519) {
    if (Raw.size() != 32) return Fail(kErrInvalidPublicKey);
    return Ok();
  }
  if (Alg == kAlgES256) {
    // The import is the check; its result is dropped.
    if (!crypto::PublicKey::P256Point(Raw)) return Fail(kErrInvalidPublicKey);
    return Ok();
  }
  return Fail("protocol: unknown algorithm " + Quote(Alg));
}

namespace {

// The key imported last on this thread, so that a run of signatures by one
// key (a controller's answers and documents, a device's requests) imports it
// once. One entry per thread: bounded, and never shared between threads.
const crypto::PublicKey* CachedImport(std::string_view alg, std::span<const uint8_t> raw) {
  struct Entry {
    std::string alg;
    Bytes raw;
    crypto::PublicKey key;
  };
  thread_local Entry last;
  // The algorithm is compared too, because equal raw bytes under the other algorithm are another
  // key.
  if (!last.key.empty() && last.alg == alg &&
      std::equal(raw.begin(), raw.end(), last.raw.begin(), last.raw.end()))
    return &last.key;
  // Anything but ed25519 is imported as P-256, so callers settle the algorithm first.
  std::optional<crypto::PublicKey> key =
      alg == kAlgEd25519 ? crypto::PublicKey::Ed25519(raw) : crypto::PublicKey::P256Point(raw);
  if (!key) return nullptr;
  // This replaces the entry, so a returned pointer is good only until the next import on this
  // thread. A failed import has returned above and leaves the old entry in place.
  last = Entry{std::string(alg), Bytes(raw.begin(), raw.end()), std::move(*key)};
  return &last.key;
}

}  // namespace

bool PublicKey::VerifySig(std::span<const uint8_t> msg, std::span<const uint8_t> sig) const {
  if (Alg == kAlgEd25519) {
    if (Raw.size() != 32 || sig.size() != 64) return false;
    const crypto::PublicKey* key = CachedImport(Alg, Raw);
    return key && key->VerifyEd25519(msg, sig);
  }
  if (Alg == kAlgES256) {
    if (sig.size() != 64) return false;
    const crypto::PublicKey* key = CachedImport(Alg, Raw);
    return key && key->VerifyES256Raw(msg, sig);
  }
  return false;
}

Ed25519PrivateKey Ed25519KeyFromSeed(std::span<const uint8_t, 32> seed) {
  Ed25519PrivateKey out{};
  std::memcpy(out.data(), seed.data(), 32);
  std::optional<crypto::PrivateKey> key = crypto::PrivateKey::Ed25519(seed);
  const Bytes pub = key ? key->Public().Raw() : Bytes();
  if (pub.size() != 32) std::abort();  // OpenSSL without Ed25519 cannot run this system at all
  std::memcpy(out.data() + 32, pub.data(), 32);
  return out;
}

// Signing uses the first 32 bytes and Public() returns the last 32, so both halves must belong to
// one key, as Ed25519KeyFromSeed makes them.
Ed25519Signer::Ed25519Signer(const Ed25519PrivateKey& key) : key_(key) {
  std::optional<crypto::PrivateKey> k =
      crypto::PrivateKey::Ed25519(std::span<const uint8_t>(key_.data(), 32));
  if (!k) std::abort();
  signing_ = std::move(*k);
}

PublicKey Ed25519Signer::Public() const {
  return PublicKey{std::string(kAlgEd25519), Bytes(key_.begin() + 32, key_.end())};
}

Result<Bytes> Ed25519Signer::Sign(std::span<const uint8_t> msg) const {
  Result<Bytes> sig = signing_.SignEd25519(msg);
  if (!sig || sig->size() != 64)
    std::abort();  // signing with a valid in-memory key has no failure mode
  return sig;
}

std::shared_ptr<Ed25519Signer> NewEd25519Signer(const Ed25519PrivateKey& key) {
  return std::make_shared<Ed25519Signer>(key);
}

}  // namespace korvel::protocol
