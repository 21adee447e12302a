// The two steps of the key ceremonies that run offline, where the recovery
// private key has been rebuilt from its shares: sealing the KEK to a signer
// host's reseal transport key, and sealing one escrowed key's seed to a
// signer host's import transport key. Also the checks both sides make of an
// escrowed key. Pure functions; safe from any thread. Every secret they
// open is zero-filled before they return.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"
#include "signer/ceremony/files.h"
#include "signer/tpm/reseal.h"
#include "signer/wrap/wrap.h"

namespace korvel::signer {

// Opens the request's recovery wrap with the recovery key and seals the KEK
// to the request's transport key.
Result<ResealBundle> ResealKEK(const RecoveryKey& key, const ResealRequest& request);

// Opens one escrow object with the recovery key, checks it, and seals its
// seed to the request's transport key.
Result<struct ImportBundle> UnescrowTo(const RecoveryKey& key,
                                       std::span<const uint8_t> escrow_object,
                                       const struct ImportRequest& request);

// The ref must be a signer key ref of class key_class, and the class one
// that is escrowed ("ca", "anchor", "controller", "registry-allocator").
Status checkEscrowedRef(std::string_view ref, std::string_view key_class);
// The seed must be 32 bytes and the Ed25519 key of public_key.
Status checkSeed(std::span<const uint8_t> seed, std::span<const uint8_t> public_key);

}  // namespace korvel::signer
