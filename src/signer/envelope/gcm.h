// The sealed blob of the envelope backend: AES-256-GCM under the 32-byte
// key-encryption key, laid out as a fresh 12-byte nonce, the ciphertext and
// the 16-byte tag, and bound to its place by additional data. Pure
// functions; safe from any thread.
#pragma once

#include <cstdint>
#include <span>

#include "base/encoding.h"
#include "base/error.h"

namespace korvel::signer {

// GCM's refusal of a blob that was damaged, moved to another place (other
// additional data) or sealed under another key.
extern const Error kErrMessageAuth;  // "cipher: message authentication failed"

// nonce || ciphertext || tag: 28 bytes more than the plaintext.
Result<Bytes> gcmSeal(std::span<const uint8_t> key, std::span<const uint8_t> plaintext,
                      std::span<const uint8_t> aad);
// "sealed blob too short" below 12 bytes; kErrMessageAuth when the rest
// (shorter than a tag included) does not open under the key and additional
// data.
Result<Bytes> gcmOpen(std::span<const uint8_t> key, std::span<const uint8_t> blob,
                      std::span<const uint8_t> aad);

}  // namespace korvel::signer
