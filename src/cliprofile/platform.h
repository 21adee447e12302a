// This computer's passkey authenticator as the client's flows get it by
// default: in a lab build with KORVEL_LAB_AUTHENTICATOR set, the software
// authenticator of that file; on Linux, the passkeys this client keeps in
// the computer's TPM, whose PIN the installed prompt collects; elsewhere
// the platform's own (signin::NewPlatform). Where no TPM answers, the
// refusal is signin::kErrNoPlatform saying which TPM was asked.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "cliprofile/login.h"
#include "signin/passkey.h"
#include "signin/pin.h"

namespace korvel::cliprofile {

// Names the folder of the TPM passkeys' files in place of the default.
inline constexpr const char* kPasskeyDirEnv = "KORVEL_TPM_PASSKEY_DIR";

// The folder of this user's TPM passkeys: KORVEL_TPM_PASSKEY_DIR, else
// signin::TPMPasskeyDir() (korvel/tpm-passkeys in the user's data folder).
Result<std::string> PasskeyDir();

// The TCTI the client's TPM is reached through: KORVEL_TPM_TCTI, else the
// kernel's resource manager at /dev/tpmrm0.
std::string ClientTcti();

Result<std::shared_ptr<signin::Authenticator>> PlatformAuthenticator(const PINPrompt& pin);

}  // namespace korvel::cliprofile
