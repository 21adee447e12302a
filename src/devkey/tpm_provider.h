// A key storage provider over a TPM 2.0 (tpm2-tss), for Key. Each key is a
// P-256 ECDSA signing key made by the TPM under its storage root key, with
// fixedTPM and fixedParent set, so the private half never leaves it; the
// provider keeps the key's public area and TPM-wrapped private blob in a
// file named after the key in its folder (mode 0600) and loads it for each
// signature. It offers only what Key asks: sign-only, never-exportable
// keys, the public blob, and the hardware implementation type. All calls
// are serialised on one lock (a TPM channel is used by one thread at once).
#pragma once

#include <memory>
#include <string>

#include "devkey/devkey.h"
#include "signer/tpm/channel.h"

namespace korvel::devkey {

// Statuses the TPM provider answers.
inline constexpr SecStatus kNteFail = 0x80090020;
inline constexpr SecStatus kNteInvalidParameter = 0x80090027;
inline constexpr SecStatus kNteNotSupported = 0x80090029;
inline constexpr SecStatus kNteDeviceNotReady = 0x80090030;
inline constexpr SecStatus kNteInvalidHandle = 0x80090026;

// A provider whose channels come from open and whose key files live in
// folder (made 0700 when missing). Key names are letters, digits, ".", "_"
// and "-", not starting with "."; others are kNteInvalidParameter.
std::shared_ptr<Provider> NewTPMProvider(signer::TPMOpener open, std::string folder);

}  // namespace korvel::devkey
