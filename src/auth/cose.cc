/*
 * Turns the CBOR form of a credential key into a usable public key and checks signatures by COSE
 * algorithm number. DecodeCoseKey only reads types and collects fields; CosePublicKey then decides
 * whether type, algorithm and curve agree. A decoded key is therefore not yet an accepted one.
 */
#include "auth/cose.h"

#include <map>
#include <set>

#include "auth/cbor.h"

namespace korvel::auth {
namespace {

// None of these is zero, so a key type or curve left at its default in CoseKey matches no
// supported key.
constexpr int64_t kKtyOKP = 1;
constexpr int64_t kKtyEC2 = 2;
constexpr int64_t kCrvP256 = 1;
constexpr int64_t kCrvEd25519 = 6;

using crypto::PublicKey;

}  // namespace

std::expected<CoseKey, std::string> DecodeCoseKey(std::span<const uint8_t> b) {
  auto loaded = cbor::Load(b);
  // The length comparison refuses bytes after the map.
  if (!loaded || loaded->second != b.size() || !cbor_isa_map(loaded->first.get()))
    return std::unexpected("Invalid COSE key: not one CBOR map");
  const cbor_item_t* map = loaded->first.get();
  // The pairs, and the item pointers kept in params, are borrowed from loaded, which has to
  // outlive them.
  const cbor_pair* pairs = cbor_map_handle(map);
  CoseKey k;
  std::set<int64_t> seen;
  // The negative labels are the key type's own parameters, read once the
  // type is known (it may stand after them): an RSA key's -1 is its modulus.
  std::map<int64_t, const cbor_item_t*> params;
  auto want_int = [](const cbor_item_t* v, int64_t* out) {
    auto n = cbor::Int(v);
    if (n) *out = *n;
    return n.has_value();
  };
  auto want_bytes = [](const cbor_item_t* v, Bytes* out) {
    auto bs = cbor::ByteString(v);
    if (bs) *out = std::move(*bs);
    return bs.has_value();
  };
  const std::string bad_type = "Invalid COSE key: bad parameter type";
  for (size_t i = 0; i < cbor_map_size(map); ++i) {
    const auto label = cbor::Int(pairs[i].key);
    if (!label) continue;  // text labels are private use: nothing of ours
    // Refusing repeats keeps a key from having two readings, and it means the emplace below never
    // meets an existing label.
    if (!seen.insert(*label).second) return std::unexpected("Invalid COSE key: duplicate label");
    const cbor_item_t* v = pairs[i].value;
    if (*label == 1) {
      if (!want_int(v, &k.kty)) return std::unexpected(bad_type);
    } else if (*label == 3) {
      int64_t alg = 0;
      if (!want_int(v, &alg)) return std::unexpected(bad_type);
      k.alg = alg;
    } else if (*label < 0) {
      params.emplace(*label, v);
    }
  }
  // Zero stands for absent, so an explicit key type of 0 is refused the same way.
  if (k.kty == 0) return std::unexpected("Invalid COSE key: no key type");
  // Only EC2 and OKP keys are ever used; another type's parameters are left
  // unread, and CosePublicKey refuses the key by its type.
  if (k.kty != kKtyEC2 && k.kty != kKtyOKP) return k;
  for (const auto& [label, v] : params) {
    // Labels not handled here stay true and are ignored, such as -3 on an OKP key. A missing curve
    // isn't an error yet: crv stays 0 and CosePublicKey refuses it.
    bool ok = true;
    if (label == -1)
      ok = want_int(v, &k.crv);
    else if (label == -2)
      ok = want_bytes(v, &k.x);
    else if (label == -3 && k.kty == kKtyEC2)
      ok = want_bytes(v, &k.y);
    if (!ok) return std::unexpected(bad_type);
  }
  return k;
}

std::expected<PublicKey, std::string> CosePublicKey(const CoseKey& k) {
  // Decoding lets the algorithm be absent; it becomes mandatory here, before *k.alg is read.
  if (!k.alg) return std::unexpected("Invalid COSE key: no algorithm");
  if (k.kty == kKtyEC2) {
    if (*k.alg != kCoseES256 || k.crv != kCrvP256)
      return std::unexpected("Unsupported COSE key: EC2 key is not ES256 on P-256");
    auto key = PublicKey::P256(k.x, k.y);
    if (!key) return std::unexpected("Invalid COSE key: not a point of P-256");
    return *key;
  }
  if (k.kty == kKtyOKP) {
    if (*k.alg != kCoseEdDSA || k.crv != kCrvEd25519)
      return std::unexpected("Unsupported COSE key: OKP key is not EdDSA on Ed25519");
    auto key = PublicKey::Ed25519(k.x);
    if (!key) return std::unexpected("Invalid COSE key: not an Ed25519 key");
    return *key;
  }
  return std::unexpected("Unsupported COSE key type");
}

// RS256 is accepted here although CosePublicKey never yields an RSA key: an attestation
// certificate's key also comes through this function. An unknown algorithm counts as a failed
// signature.
bool VerifyCoseSignature(int64_t alg, const PublicKey& key, std::span<const uint8_t> msg,
                         std::span<const uint8_t> sig) {
  switch (alg) {
    case kCoseES256:
      return key.VerifyES256Der(msg, sig);
    case kCoseEdDSA:
      return key.VerifyEd25519(msg, sig);
    case kCoseRS256:
      return key.VerifyRS256(msg, sig);
    default:
      return false;
  }
}

}  // namespace korvel::auth
