// The passkey layer: the one place the client asks the computer's passkey
// authenticator to make a passkey (registration), answer a challenge
// (assertion) or delete a passkey it made. Every flow reaches it through
// Authenticator (and Deleter), so the flows run against fakes where the
// platform API is absent. Results are the JSON shapes of the WebAuthn browser
// interface that control's passkey verifier reads: compact, members in byte
// order of their keys, byte values as unpadded base64url.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "signin/errors.h"

namespace korvel::signin {

// The relying party: its id (a domain), the origin written into the client
// data, and the name shown in the dialog (the id when empty).
struct RP {
  std::string id;
  std::string origin;
  std::string name;
};

// The account a new passkey belongs to: the user handle, and the name and
// display name shown in the dialog and stored with the passkey.
struct User {
  Bytes id;
  std::string name;
  std::string display_name;
};

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // An assertion over challenge by one of the allowed credentials (any
  // passkey of the relying party when allow is empty): the assertion JSON.
  virtual Result<json::RawJson> Assert(const RP& rp, std::span<const uint8_t> challenge,
                                       const std::vector<Bytes>& allow) = 0;
  // A new discoverable passkey over challenge: the registration JSON.
  virtual Result<json::RawJson> Register(const RP& rp, const User& user,
                                         std::span<const uint8_t> challenge) = 0;
};

// An authenticator that can also delete a passkey it made.
class Deleter {
 public:
  virtual ~Deleter() = default;
  virtual Status Delete(std::span<const uint8_t> credential_id) = 0;
};

// Deletes through the authenticator when it is also a Deleter; kErrNoDelete
// when it is not.
Status DeletePasskey(Authenticator& auth, std::span<const uint8_t> credential_id);

// The client data JSON the authenticator signs over: challenge, crossOrigin
// (false), origin, type ("webauthn.create" or "webauthn.get").
std::string ClientDataJSON(std::string_view type, std::span<const uint8_t> challenge,
                           std::string_view origin);

// {"id","rawId","response":{"attestationObject","clientDataJSON",
// "transports"},"type":"public-key"}; no transports list stands for the one
// entry "internal".
json::RawJson RegistrationJSON(std::span<const uint8_t> credential_id,
                               std::string_view client_data_json,
                               std::span<const uint8_t> attestation_object,
                               const std::optional<std::vector<std::string>>& transports);

// {"id","rawId","response":{"authenticatorData","clientDataJSON","signature"
// [,"userHandle" when not empty]},"type":"public-key"}.
json::RawJson AssertionJSON(std::span<const uint8_t> credential_id,
                            std::string_view client_data_json,
                            std::span<const uint8_t> authenticator_data,
                            std::span<const uint8_t> signature,
                            std::span<const uint8_t> user_handle);

// The platform's passkey authenticator. This build has no platform passkey
// API: always kErrNoPlatform.
Result<std::shared_ptr<Authenticator>> NewPlatform();

// The authenticator the client's flows use by default: in a lab build, when
// KORVEL_LAB_AUTHENTICATOR names a file, the software authenticator kept in
// that file (lab_authenticator.h); otherwise NewPlatform().
Result<std::shared_ptr<Authenticator>> NewAuthenticator();

}  // namespace korvel::signin
