// Feeds outside bytes to the passkey readers: authenticator data, COSE keys,
// attestation objects (then checked by their format, so the certificate
// rules run too) and the JSON responses. They must refuse what they cannot
// read and never crash. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <span>

#include "auth/attestation.h"
#include "auth/cbor.h"
#include "auth/cose.h"
#include "auth/webauthn.h"
#include "harness.h"

using namespace korvel;
using namespace korvel::auth;

KORVEL_FUZZ_TARGET(authdata) {
  if (size == 0) return 0;
  const std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      (void)webauthn::ParseAuthenticatorData(in);
      break;
    case 1:
      if (auto k = DecodeCoseKey(in))
        if (auto key = CosePublicKey(*k)) {
          fuzz::Reached("authdata signature check");
          (void)VerifyCoseSignature(*k->alg, *key, in, in);
        }
      break;
    case 2: {
      webauthn::RegistrationResponse r;
      if (!webauthn::ParseAttestationObject(in, &r)) break;
      auto k = DecodeCoseKey(r.auth.credential_public_key);
      if (!k || !k->alg) break;
      auto key = CosePublicKey(*k);
      if (!key) break;
      Bytes signed_data = r.authenticator_data;
      signed_data.resize(signed_data.size() + 32);
      fuzz::Reached("authdata attestation check");
      (void)webauthn::VerifyAttestation(r.fmt, r.att_stmt, r.auth, *k->alg, *key, signed_data);
      break;
    }
    case 3:
      (void)webauthn::ParseAssertionResponse(in);
      break;
    case 4:
      (void)webauthn::ParseRegistrationResponse(in);
      (void)cbor::Load(in);
      break;
  }
  return 0;
}
