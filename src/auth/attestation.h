// Attestation statement checks of the registration ceremony, by format:
// "none" (an empty statement) and "packed" (self attestation, or an
// attestation certificate checked for the format's requirements; there are
// no trust anchors, so no chain is built). Pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "auth/webauthn.h"
#include "crypto/key.h"

namespace korvel::auth::webauthn {

// `signed_data` is authenticatorData || SHA-256(clientDataJSON); cred_alg
// and cred_key are the attested credential's COSE algorithm and key.
std::expected<void, Failure> VerifyAttestation(std::string_view fmt, const AttStmt& st,
                                               const AuthenticatorData& auth, int64_t cred_alg,
                                               const crypto::PublicKey& cred_key,
                                               std::span<const uint8_t> signed_data);

}  // namespace korvel::auth::webauthn
