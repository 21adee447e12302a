// The server side of the W3C Web Authentication ceremonies: readers of the
// assertion and registration responses (client data JSON, authenticator
// data, attestation object) and the ceremony checks over them, with the
// "none" and "packed" attestation formats. Failures carry a short
// description and, where useful, developer information. Pure functions.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/encoding.h"

namespace korvel::auth::webauthn {

inline constexpr uint8_t kFlagUP = 0x01;
inline constexpr uint8_t kFlagUV = 0x04;
inline constexpr uint8_t kFlagBE = 0x08;
inline constexpr uint8_t kFlagBS = 0x10;
inline constexpr uint8_t kFlagAT = 0x40;
inline constexpr uint8_t kFlagED = 0x80;

struct TokenBinding {
  std::string status;
  std::string id;
};
BOOST_DESCRIBE_STRUCT(TokenBinding, (), (status, id))

// The collected client data, under the member names the browser writes.
struct ClientData {
  std::string type;
  std::string challenge;
  std::string origin;
  bool crossOrigin = false;
  std::string topOrigin;
  std::optional<TokenBinding> tokenBinding;
};
BOOST_DESCRIBE_STRUCT(ClientData, (),
                      (type, challenge, origin, crossOrigin, topOrigin, tokenBinding))

struct AuthenticatorData {
  Bytes rp_id_hash;  // 32 bytes
  uint8_t flags = 0;
  uint32_t sign_count = 0;
  // Attested credential data, present when kFlagAT is set.
  bool attested = false;
  Bytes aaguid;
  Bytes credential_id;
  Bytes credential_public_key;  // the COSE key as given
  bool Has(uint8_t flag) const { return (flags & flag) != 0; }
};

// Reads authenticator data; every byte must be accounted for. The error is
// the parser's description.
std::expected<AuthenticatorData, std::string> ParseAuthenticatorData(std::span<const uint8_t> b);

struct AssertionResponse {
  Bytes raw_id;
  Bytes client_data_json;
  ClientData client_data;
  Bytes authenticator_data;
  AuthenticatorData auth;
  Bytes signature;
  Bytes user_handle;  // empty when the response carries none
};
std::expected<AssertionResponse, std::string> ParseAssertionResponse(std::span<const uint8_t> json);

// An attestation statement's members as the formats read them.
struct AttStmt {
  size_t entries = 0;
  std::optional<int64_t> alg;
  std::optional<Bytes> sig;
  std::optional<std::vector<Bytes>> x5c;
  bool ecdaa = false;
};

struct RegistrationResponse {
  Bytes raw_id;
  Bytes client_data_json;
  ClientData client_data;
  std::string fmt;
  AttStmt att_stmt;
  Bytes authenticator_data;
  AuthenticatorData auth;
};
std::expected<RegistrationResponse, std::string> ParseRegistrationResponse(
    std::span<const uint8_t> json);
// The attestation object (CBOR) alone, into *out's fmt, statement and
// authenticator data.
std::expected<void, std::string> ParseAttestationObject(std::span<const uint8_t> b,
                                                        RegistrationResponse* out);

// A failed ceremony check.
struct Failure {
  std::string description;
  std::string info;  // developer information; may be empty
  // The description, then ": " and the information when there is any.
  std::string Text() const { return info.empty() ? description : description + ": " + info; }
};

// What the relying party expects. Cross-origin responses, top origins and
// missing user presence or verification always fail.
struct Expectation {
  std::string challenge;  // the challenge as unpadded base64url text
  std::string rp_id;
  std::vector<std::string> origins;
};

// The authentication ceremony: client data, authenticator data, and the
// signature under the stored COSE public key.
std::expected<void, Failure> VerifyAssertionCeremony(const AssertionResponse& r,
                                                     const Expectation& want,
                                                     std::span<const uint8_t> cose_public_key);

// The registration ceremony: client data, authenticator data, the credential
// algorithm (ES256 or EdDSA only), the attestation statement by its format
// (no trust anchors) and the client's credential id against the attested one.
std::expected<void, Failure> VerifyRegistrationCeremony(const RegistrationResponse& r,
                                                        const Expectation& want);

}  // namespace korvel::auth::webauthn
