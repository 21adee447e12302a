// The platform passkey logic over records of the Windows WebAuthn API and of
// the window functions that choose the dialog's owner. The records mirror
// the API's own layouts (version-1 inputs, NUL-terminated UTF-16 strings,
// byte values as a 32-bit count and a pointer that is null for none); the
// functions are held in replaceable records, filled with the system's
// functions where that API exists and with fakes in tests. A Platform holds
// no state beyond those records and may be used from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "signin/passkey.h"

namespace korvel::signin::winapi {

using Hwnd = uintptr_t;
using HResult = uint32_t;

inline constexpr HResult kUserCancelled = 0x80090036;
inline constexpr HResult kOperationCancelled = 0x800704C7;

struct RpEntity {
  uint32_t dwVersion;
  const char16_t* pwszID;
  const char16_t* pwszName;
  const char16_t* pwszIcon;
};
struct UserEntity {
  uint32_t dwVersion;
  uint32_t cbID;
  const uint8_t* pbID;
  const char16_t* pwszName;
  const char16_t* pwszIcon;
  const char16_t* pwszDisplayName;
};
struct CoseParam {
  uint32_t dwVersion;
  const char16_t* pwszCredentialType;
  int32_t lAlg;
};
struct CoseParams {
  uint32_t cParams;
  const CoseParam* pParams;
};
struct ClientData {
  uint32_t dwVersion;
  uint32_t cbClientDataJSON;
  const uint8_t* pbClientDataJSON;
  const char16_t* pwszHashAlgID;
};
struct Credential {
  uint32_t dwVersion;
  uint32_t cbID;
  const uint8_t* pbID;
  const char16_t* pwszCredentialType;
};
struct Credentials {
  uint32_t cCredentials;
  const Credential* pCredentials;
};
struct Extensions {
  uint32_t cExtensions;
  const void* pExtensions;
};
struct MakeCredentialOptions {
  uint32_t dwVersion;
  uint32_t dwTimeoutMilliseconds;
  Credentials credentialList;
  Extensions extensions;
  uint32_t dwAuthenticatorAttachment;
  int32_t bRequireResidentKey;
  uint32_t dwUserVerificationRequirement;
  uint32_t dwAttestationConveyancePreference;
  uint32_t dwFlags;
};
struct GetAssertionOptions {
  uint32_t dwVersion;
  uint32_t dwTimeoutMilliseconds;
  Credentials credentialList;
  Extensions extensions;
  uint32_t dwAuthenticatorAttachment;
  uint32_t dwUserVerificationRequirement;
  uint32_t dwFlags;
};
struct CredentialAttestation {
  uint32_t dwVersion;
  const char16_t* pwszFormatType;
  uint32_t cbAuthenticatorData;
  const uint8_t* pbAuthenticatorData;
  uint32_t cbAttestation;
  const uint8_t* pbAttestation;
  uint32_t dwAttestationDecodeType;
  const void* pvAttestationDecode;
  uint32_t cbAttestationObject;
  const uint8_t* pbAttestationObject;
  uint32_t cbCredentialID;
  const uint8_t* pbCredentialID;
};
struct Assertion {
  uint32_t dwVersion;
  uint32_t cbAuthenticatorData;
  const uint8_t* pbAuthenticatorData;
  uint32_t cbSignature;
  const uint8_t* pbSignature;
  Credential credential;
  uint32_t cbUserID;
  const uint8_t* pbUserID;
};

// The WebAuthn functions, as the system's library exports them. A Windows
// without the delete function answers nullopt there.
class Api {
 public:
  virtual ~Api() = default;
  virtual HResult MakeCredential(Hwnd owner, const RpEntity* rp, const UserEntity* user,
                                 const CoseParams* params, const ClientData* client_data,
                                 const MakeCredentialOptions* opts,
                                 CredentialAttestation** out) = 0;
  virtual HResult GetAssertion(Hwnd owner, const char16_t* rp_id, const ClientData* client_data,
                               const GetAssertionOptions* opts, Assertion** out) = 0;
  virtual void FreeAttestation(CredentialAttestation* a) = 0;
  virtual void FreeAssertion(Assertion* a) = 0;
  virtual std::optional<HResult> DeleteCredential(uint32_t n, const uint8_t* id) = 0;
};

// The eight window operations the prompt owner is chosen with.
class WindowOps {
 public:
  virtual ~WindowOps() = default;
  virtual Hwnd ConsoleWindow() const = 0;
  virtual Hwnd ForegroundWindow() const = 0;
  virtual Hwnd RootOwner(Hwnd h) const = 0;
  virtual bool IsWindow(Hwnd h) const = 0;
  virtual bool IsVisible(Hwnd h) const = 0;
  virtual bool IsMinimized(Hwnd h) const = 0;
  // The cloaked attribute's value; nullopt when the query failed.
  virtual std::optional<uint32_t> Cloaked(Hwnd h) const = 0;
  // The class name, read into 256 UTF-16 units.
  virtual std::u16string ClassName(Hwnd h) const = 0;
};

// The console's root owner (or the console window), else the foreground
// window, whichever is usable first; kErrNoPromptOwner when neither is.
Result<Hwnd> PromptOwner(const WindowOps& ops);

// UTF-8 to UTF-16 (invalid bytes as U+FFFD).
std::u16string Utf16(std::string_view s);

class Platform final : public Authenticator, public Deleter {
 public:
  // Both outlive the platform.
  Platform(Api& api, const WindowOps& windows) : api_(api), windows_(windows) {}

  Result<json::RawJson> Assert(const RP& rp, std::span<const uint8_t> challenge,
                               const std::vector<Bytes>& allow) override;
  Result<json::RawJson> Register(const RP& rp, const User& user,
                                 std::span<const uint8_t> challenge) override;
  Status Delete(std::span<const uint8_t> credential_id) override;

 private:
  Api& api_;
  const WindowOps& windows_;
};

}  // namespace korvel::signin::winapi
