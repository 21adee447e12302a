// JSON Web Keys (RFC 7517/7518) as an issuer's key set holds them, their
// conversion into a public key for one token algorithm, and the JWS
// signature check. Pure functions; safe on any thread.
#pragma once

#include <boost/describe.hpp>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "crypto/key.h"

namespace korvel::auth {

// The three token algorithms accepted: exactly "RS256", "ES256", "EdDSA".
bool AlgAllowed(std::string_view alg);

struct Jwk {
  std::string kty;
  std::string kid;
  std::string alg;
  std::string use;
  std::string crv;
  std::string n;
  std::string e;
  std::string x;
  std::string y;
};
BOOST_DESCRIBE_STRUCT(Jwk, (), (kty, kid, alg, use, crv, n, e, x, y))

// The key for a token signed with `alg`; refusals "oidc_alg" (the key is for
// another algorithm or of the wrong kind) and "oidc_signature" (bad key).
Result<crypto::PublicKey> JwkPublic(const Jwk& jwk, std::string_view alg);

// Checks the JWS signature of `signing_input` under `key` for `alg`;
// refusal "oidc_signature", "the %s signature doesn't verify".
Status VerifyJWS(std::string_view alg, const crypto::PublicKey& key, std::string_view signing_input,
                 std::span<const uint8_t> sig);

}  // namespace korvel::auth

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Unmarshal, korvel::auth::Jwk);
