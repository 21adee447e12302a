// The storage root key of the owner hierarchy: the TCG's standard ECC P-256
// SRK template, the check that a key was made from it, and a transient SRK
// made from it. The template is deterministic, so every key made from it in
// one TPM (under one owner seed) is the same key, transient or persistent.
// Include only where tss2_esys.h is wanted.
#pragma once

#include <tss2/tss2_esys.h>

#include "base/error.h"

namespace korvel::tpm {

// The TCG's ECC P-256 SRK template: a restricted decryption key with AES-128
// CFB, no policy, no authorisation value.
TPM2B_PUBLIC SRKTemplate();

// True iff the public area was made from SRKTemplate (its unique field is
// the key's point, so it is not compared).
bool MatchesSRKTemplate(const TPMT_PUBLIC& got);

// Makes the SRK as a transient object; the caller flushes it.
Result<ESYS_TR> CreateSRK(ESYS_CONTEXT* esys);

}  // namespace korvel::tpm
