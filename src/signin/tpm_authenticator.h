// A passkey authenticator whose passkeys are ES256 keys held by this
// computer's TPM, for a computer whose TPM is reached through tpm2-tss (a
// Linux computer). Each passkey is a TPM key whose authorisation value is
// SHA-256 of the person's PIN in NFC, subject to the TPM's dictionary-attack
// lock-out, so the TPM alone counts wrong PINs and locks them out; the PIN
// itself is never kept. Registration answers with attestation "none";
// assertions sign SHA-256(authenticatorData || SHA-256(clientDataJSON))
// with user presence and user verification set.
//
// A passkey lives in one file of its folder, mode 0600, named after its
// credential id (16 random bytes) in base64url with ".json": the
// relying-party id, the user handle and name given at registration, the
// key's public area and its private area wrapped by the TPM (which only
// this TPM can load), and the sign count, which grows by one with each
// assertion and is written before the assertion is given out. The key's
// public area carries a digest of the relying-party id, the credential id
// and the user handle, so that a file changed in any of them no longer
// matches its key.
//
// The authenticator opens a channel to the TPM for each step and holds
// none while the person types. Calls may come from any thread, but one
// folder is not for several processes that make assertions at once.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "signin/passkey.h"
#include "signin/pin.h"
#include "tpm/channel.h"

namespace korvel::signin {

// The default folder of the TPM's passkeys: "korvel/tpm-passkeys" in the
// user's data folder ($XDG_DATA_HOME, else ~/.local/share).
Result<std::string> TPMPasskeyDir();

struct TPMAuthenticatorOptions {
  tpm::TPMOpener open;
  std::string dir;
  PINPrompt prompt;
  // A software TPM may hold passkeys (tests choose; by default only builds
  // made with the simulator allow one).
  bool allow_software = tpm::SimulatorBuilt();
};

// The authenticator over the TPM that open reaches, keeping its passkeys
// in dir and asking PINs through prompt. It is also a Deleter, which
// deletes only a passkey of its folder. Fails with kErrNoPlatform wrapped
// ("%w: %v") when the TPM doesn't answer or is a software TPM that isn't
// allowed, so that callers treat it as a computer without passkeys.
Result<std::shared_ptr<Authenticator>> OpenTPMAuthenticator(tpm::TPMOpener open, std::string dir,
                                                            PINPrompt prompt);
Result<std::shared_ptr<Authenticator>> OpenTPMAuthenticator(TPMAuthenticatorOptions options);

}  // namespace korvel::signin
