// The TPM 2.0 steps of the KEK, over one open channel: reading SHA-256 PCRs,
// loading (or making) the storage root key, sealing data under a PolicyPCR
// policy and unsealing it. Every transient object and session made here is
// flushed before the function returns, on every path, because a TPM without
// a resource manager (swtpm) holds only three. Errors carry tpm2-tss's
// response-code text; callers add their own prefixes.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "signer/tpm/sealed_record.h"
#include "tpm/channel.h"

namespace korvel::signer {

// The persistent handle of the storage root key.
inline constexpr uint32_t kSRKHandle = 0x81000002;
inline constexpr uint32_t kPCRCount = 24;

// The SHA-256 values of the given PCRs, by index.
Result<std::map<uint32_t, Bytes>> ReadPCRValues(tpm::TPMChannel& tpm,
                                                std::span<const uint32_t> pcrs);

// The storage root key at kSRKHandle: the TCG standard ECC P-256 SRK under
// the owner hierarchy. A key there that matches the template is used; any
// other object there is evicted and the key made and made persistent. The
// answer is an ESYS handle of the persistent key (no TPM object memory).
Result<uint32_t> LoadSRK(tpm::TPMChannel& tpm);

// The same for an unseal, where the key is almost always in place: the key
// at kSRKHandle is read without first listing the persistent handles, and
// only when none is there, or it doesn't match, does LoadSRK run.
Result<uint32_t> FindSRK(tpm::TPMChannel& tpm);

// A keyed-hash object holding data under the SRK, authorised only by
// PolicyPCR over the current SHA-256 values of pcrs, with creation data over
// all 24 PCRs; the record is filled completely.
Result<SealedRecord> SealData(tpm::TPMChannel& tpm, uint32_t srk, std::span<const uint8_t> data,
                              std::span<const uint32_t> pcrs);

// Loads the record's object under the SRK and unseals it in a PolicyPCR
// session over the record's PCRs. The caller zero-fills the answer.
Result<Bytes> UnsealData(tpm::TPMChannel& tpm, uint32_t srk, const SealedRecord& record);

}  // namespace korvel::signer
