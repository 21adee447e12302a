// ECDSA P-256 signing keys held by the TPM, for people's keys on this
// computer: made under the owner hierarchy's storage root key (made anew
// from its standard template for each use, which gives the same key every
// time), handed back as the two blobs the TPM wraps them in, and loaded
// again from those blobs for each signature. The private half never leaves
// the TPM: a blob's private area is encrypted and integrity-protected by
// this TPM's SRK, so no other TPM can load it and no change to either blob
// goes unnoticed (the TPM refuses to load it).
//
// Every function opens nothing itself: it works over the caller's channel
// and flushes every object and session it made before it returns, on every
// path, because a TPM without a resource manager holds only three objects.
// A key's authorisation value travels only inside a salted HMAC session
// (encrypted when it is set, HMAC-proved when it is used), never as a plain
// password. Errors carry the TSS's response-code text.
#pragma once

#include <cstdint>
#include <span>

#include "base/encoding.h"
#include "base/error.h"
#include "tpm/channel.h"

namespace korvel::tpm {

// A key as kept outside the TPM: its public area (a TPM2B_PUBLIC) and its
// private area wrapped by the SRK (a TPM2B_PRIVATE), both in the TPM's wire
// form.
struct KeyBlob {
  Bytes pub;
  Bytes priv;
};

// What a new key is made with.
struct NewKey {
  // The key's authorisation value, at most 32 bytes; empty: none.
  Bytes auth;
  // A wrong authorisation value counts toward the TPM's dictionary-attack
  // lock-out (the key's noDA attribute is clear).
  bool dictionary_attack = false;
  // A policy digest of 32 bytes the public area carries (empty: none). The
  // key is used with its authorisation value, never through this policy: it
  // binds the caller's data to the key, so that a change to that data shows.
  Bytes policy;
};

// Makes a sign-only, never-exportable P-256 key (fixedTPM, fixedParent,
// sensitiveDataOrigin, sign, no decrypt, ECDSA with SHA-256 only).
Result<KeyBlob> CreateSigningKey(TPMChannel& tpm, const NewKey& spec);

// What a key's public area says.
struct KeyFacts {
  Bytes point;  // 65 bytes: 0x04, X, Y
  // fixedTPM, fixedParent and sensitiveDataOrigin are all set: the private
  // half was made in the TPM and can never leave it.
  bool fixed = false;
  // An unrestricted ECDSA P-256 key that signs with SHA-256 and never
  // decrypts.
  bool sign_only = false;
  bool dictionary_attack = false;  // noDA clear
  Bytes policy;
};

// Reads the blob without the TPM: both areas must be whole TPM structures
// with nothing after them, and the public area a P-256 key.
Result<KeyFacts> ParseKeyBlob(const KeyBlob& blob);

// Loads the blob under the SRK, so that the TPM checks it, and reads the
// loaded key's public area back from the TPM.
Result<KeyFacts> LoadKeyBlob(TPMChannel& tpm, const KeyBlob& blob);

// The 64-byte signature r || s (32 bytes each, big-endian) over a SHA-256
// digest, with the key's authorisation value auth (empty for none).
Result<Bytes> SignDigest(TPMChannel& tpm, const KeyBlob& blob, std::span<const uint8_t> digest,
                         std::span<const uint8_t> auth);

// True iff err is the TPM's answer to a wrong authorisation value
// (TPM_RC_AUTH_FAIL, or TPM_RC_BAD_AUTH for a key outside the lock-out).
bool IsAuthFailure(const Error& err);
// True iff err is the TPM's answer while it is locked out (TPM_RC_LOCKOUT).
bool IsLockedOut(const Error& err);

// The TPM's dictionary-attack state.
struct Lockout {
  uint32_t failures = 0;      // TPM2_PT_LOCKOUT_COUNTER
  uint32_t max_failures = 0;  // TPM2_PT_MAX_AUTH_FAIL
  uint32_t interval = 0;      // TPM2_PT_LOCKOUT_INTERVAL: seconds to forgive one failure
  uint32_t recovery = 0;      // TPM2_PT_LOCKOUT_RECOVERY
  bool locked = false;        // TPM2_PT_PERMANENT's inLockout
  // Wrong authorisations the TPM still takes before it locks out.
  uint32_t TriesLeft() const {
    return locked || failures >= max_failures ? 0 : max_failures - failures;
  }
};
Result<Lockout> ReadLockout(TPMChannel& tpm);

// The TPM's Clock in milliseconds (TPM2_ReadClock): the time the TPM keeps
// itself, on which it counts its lock-out interval.
Result<uint64_t> ReadClockMs(TPMChannel& tpm);

}  // namespace korvel::tpm
