/*
 * Turns a JSON Web Key into a public key for one named token algorithm, and checks a token's
 * signature with such a key. JwkPublic matches the algorithm against the key's own fields before
 * it decodes any number, so a key can't serve an algorithm of another kind. VerifyJWS then
 * dispatches on the same algorithm names.
 */
#include "auth/jwk.h"

#include <fmt/format.h>

#include "auth/refusal.h"
#include "base/encoding.h"
#include "base/gotext.h"

namespace korvel::auth {
namespace {

using crypto::PublicKey;

// Bit length of a big-endian unsigned number.
int BitLen(std::span<const uint8_t> n) {
  // Leading zero bytes don't count: for 00 80 00, i is 1 and top is 8, giving (3 - 1 - 1) * 8 + 8
  // = 16 bits.
  size_t i = 0;
  while (i < n.size() && n[i] == 0) ++i;
  if (i == n.size()) return 0;
  int top = 0;
  for (uint8_t b = n[i]; b; b >>= 1) ++top;
  return static_cast<int>((n.size() - i - 1) * 8) + top;
}

}  // namespace

bool AlgAllowed(std::string_view alg) { return alg == "RS256" || alg == "ES256" || alg == "EdDSA"; }

Result<PublicKey> JwkPublic(const Jwk& jwk, std::string_view alg) {
  // A key that names no algorithm is left to the type and curve tests below.
  if (!jwk.alg.empty() && jwk.alg != alg)
    return Fail(Refuse("oidc_alg", fmt::format("key {} is for {}, the token says {}",
                                               Quote(jwk.kid), jwk.alg, alg)));
  if (alg == "RS256" && jwk.kty == "RSA") {
    auto n = B64UrlDecode(jwk.n);
    auto e = B64UrlDecode(jwk.e);
    // The exponent is limited to four bytes; the common 65537 takes three (01 00 01).
    if (!n || !e || e->empty() || e->size() > 4)
      return Fail(Refuse("oidc_signature", "bad RSA key"));
    // Measured on the value, not the byte count, so zero padding can't lift a short modulus over
    // the limit.
    if (BitLen(*n) < 2048) return Fail(Refuse("oidc_signature", "RSA key under 2048 bits"));
    auto key = PublicKey::RSA(*n, *e);
    if (!key) return Fail(Refuse("oidc_signature", "bad RSA key"));
    return *key;
  }
  if (alg == "ES256" && jwk.kty == "EC" && jwk.crv == "P-256") {
    auto x = B64UrlDecode(jwk.x);
    auto y = B64UrlDecode(jwk.y);
    if (!x || !y || x->size() != 32 || y->size() != 32)
      return Fail(Refuse("oidc_signature", "bad EC key"));
    auto key = PublicKey::P256(*x, *y);
    if (!key) return Fail(Refuse("oidc_signature", "bad EC point"));
    return *key;
  }
  if (alg == "EdDSA" && jwk.kty == "OKP" && jwk.crv == "Ed25519") {
    auto x = B64UrlDecode(jwk.x);
    // Stays empty on bad base64url, a wrong length or a refused key, so one refusal covers all
    // three.
    std::optional<PublicKey> key;
    if (x && x->size() == 32) key = PublicKey::Ed25519(*x);
    if (!key) return Fail(Refuse("oidc_signature", "bad Ed25519 key"));
    return *key;
  }
  return Fail(
      Refuse("oidc_alg", fmt::format("key {} ({}) can't verify {}", Quote(jwk.kid), jwk.kty, alg)));
}

Status VerifyJWS(std::string_view alg, const PublicKey& key, std::string_view signing_input,
                 std::span<const uint8_t> sig) {
  const auto msg = AsBytes(signing_input);
  // An algorithm name outside the three leaves this false and so ends in the refusal.
  bool ok = false;
  if (alg == "RS256")
    ok = key.type() == crypto::KeyType::kRSA && key.bits() >= 2048 && key.VerifyRS256(msg, sig);
  else if (alg == "ES256")
    ok = key.VerifyES256Raw(msg, sig);
  else if (alg == "EdDSA")
    ok = key.VerifyEd25519(msg, sig);
  if (!ok)
    return Fail(Refuse("oidc_signature", fmt::format("the {} signature doesn't verify", alg)));
  return Ok();
}

}  // namespace korvel::auth
