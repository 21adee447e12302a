/*
 * Writes the WebAuthn JSON texts by hand and chooses the authenticator the flows get. The builders
 * append members in a fixed order through Member and B64Member, which work out the comma from the
 * last character written. The client data text is what gets signed, so another order or spacing
 * there changes the signed bytes.
 */
#include "signin/passkey.h"

#include <cstdlib>

#include "signin/lab_authenticator.h"

namespace korvel::signin {
namespace passkey_cc {

// Appends one string member, with a comma unless it directly follows an opening brace. out must
// not be empty, since back() on an empty string is undefined.
void Member(std::string& out, std::string_view key, std::string_view text) {
  if (out.back() != '{') out += ',';
  json::AppendQuoted(out, key);
  out += ':';
  json::AppendQuoted(out, text);
}

void B64Member(std::string& out, std::string_view key, std::span<const uint8_t> b) {
  Member(out, key, B64UrlEncode(b));
}

}  // namespace passkey_cc

Status DeletePasskey(Authenticator& auth, std::span<const uint8_t> credential_id) {
  // Authenticator and Deleter are unrelated bases, so this is a cross cast: it finds the Deleter
  // part of the complete object, or gives null when there is none.
  auto* deleter = dynamic_cast<Deleter*>(&auth);
  if (!deleter) return Fail(kErrNoDelete);
  return deleter->Delete(credential_id);
}

std::string ClientDataJSON(std::string_view type, std::span<const uint8_t> challenge,
                           std::string_view origin) {
  std::string out = "{";
  passkey_cc::B64Member(out, "challenge", challenge);
  // Written raw because false must not be quoted; the comma is fixed, as challenge always comes
  // before it.
  out += ",\"crossOrigin\":false";
  passkey_cc::Member(out, "origin", origin);
  passkey_cc::Member(out, "type", type);
  return out + "}";
}

json::RawJson RegistrationJSON(std::span<const uint8_t> credential_id,
                               std::string_view client_data_json,
                               std::span<const uint8_t> attestation_object,
                               const std::optional<std::vector<std::string>>& transports) {
  std::string out = "{";
  passkey_cc::B64Member(out, "id", credential_id);
  passkey_cc::B64Member(out, "rawId", credential_id);
  out += ",\"response\":{";
  passkey_cc::B64Member(out, "attestationObject", attestation_object);
  // Pass the very string that was signed over, since a verifier hashes the decoded bytes.
  passkey_cc::B64Member(out, "clientDataJSON", AsBytes(client_data_json));
  out += ",\"transports\":[";
  const std::vector<std::string> dflt{"internal"};
  // A missing list and an empty one differ: nullopt gives ["internal"], an empty list gives [].
  // dflt is a named local because list may refer to it.
  const std::vector<std::string>& list = transports ? *transports : dflt;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    json::AppendQuoted(out, list[i]);
  }
  out += "]}";
  // The text now ends in a closing brace, so Member puts the comma before "type".
  passkey_cc::Member(out, "type", "public-key");
  return {out + "}"};
}

json::RawJson AssertionJSON(std::span<const uint8_t> credential_id,
                            std::string_view client_data_json,
                            std::span<const uint8_t> authenticator_data,
                            std::span<const uint8_t> signature,
                            std::span<const uint8_t> user_handle) {
  std::string out = "{";
  passkey_cc::B64Member(out, "id", credential_id);
  passkey_cc::B64Member(out, "rawId", credential_id);
  out += ",\"response\":{";
  passkey_cc::B64Member(out, "authenticatorData", authenticator_data);
  passkey_cc::B64Member(out, "clientDataJSON", AsBytes(client_data_json));
  passkey_cc::B64Member(out, "signature", signature);
  // An empty handle leaves the member out instead of writing an empty string.
  if (!user_handle.empty()) passkey_cc::B64Member(out, "userHandle", user_handle);
  out += "}";
  passkey_cc::Member(out, "type", "public-key");
  return {out + "}"};
}

Result<std::shared_ptr<Authenticator>> NewPlatform() { return Fail(kErrNoPlatform); }

Result<std::shared_ptr<Authenticator>> NewAuthenticator() {
  // Asking LabBuild first means other builds ignore the variable instead of failing with the lab
  // error. An unset and an empty variable both lead to NewPlatform.
  if (LabBuild()) {
    const char* path = std::getenv(kLabAuthenticatorEnv);
    if (path && *path) return OpenLabAuthenticator(path);
  }
  return NewPlatform();
}

}  // namespace korvel::signin
