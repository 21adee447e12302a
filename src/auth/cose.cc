#include "auth/cose.h"

#include <set>

#include "auth/cbor.h"

namespace korvel::auth {
namespace {

constexpr int64_t kKtyOKP = 1;
constexpr int64_t kKtyEC2 = 2;
constexpr int64_t kCrvP256 = 1;
constexpr int64_t kCrvEd25519 = 6;

using crypto::PublicKey;

}  // namespace

std::expected<CoseKey, std::string> DecodeCoseKey(std::span<const uint8_t> b) {
  auto loaded = cbor::Load(b);
  if (!loaded || loaded->second != b.size() || !cbor_isa_map(loaded->first.get()))
    return std::unexpected("Invalid COSE key: not one CBOR map");
  const cbor_item_t* map = loaded->first.get();
  const cbor_pair* pairs = cbor_map_handle(map);
  CoseKey k;
  std::set<int64_t> seen;
  for (size_t i = 0; i < cbor_map_size(map); ++i) {
    const auto label = cbor::Int(pairs[i].key);
    if (!label) continue;  // text labels are private use: nothing of ours
    if (!seen.insert(*label).second) return std::unexpected("Invalid COSE key: duplicate label");
    const cbor_item_t* v = pairs[i].value;
    auto want_int = [&](int64_t* out) {
      auto n = cbor::Int(v);
      if (n) *out = *n;
      return n.has_value();
    };
    auto want_bytes = [&](Bytes* out) {
      auto bs = cbor::ByteString(v);
      if (bs) *out = std::move(*bs);
      return bs.has_value();
    };
    bool ok = true;
    switch (*label) {
      case 1:
        ok = want_int(&k.kty);
        break;
      case 3: {
        int64_t alg = 0;
        ok = want_int(&alg);
        k.alg = alg;
        break;
      }
      case -1:
        ok = want_int(&k.crv);
        break;
      case -2:
        ok = want_bytes(&k.x);
        break;
      case -3:
        ok = want_bytes(&k.y);
        break;
      default:
        break;
    }
    if (!ok) return std::unexpected("Invalid COSE key: bad parameter type");
  }
  if (k.kty == 0) return std::unexpected("Invalid COSE key: no key type");
  return k;
}

std::expected<PublicKey, std::string> CosePublicKey(const CoseKey& k) {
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
