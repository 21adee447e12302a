// The predecessor system's raw blocklist of host keys, as the signer reads
// it inside an org transaction.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "store/store.h"

namespace korvel::signer {

// The entry a host key is listed under: the first 32 lower-case hex digits
// of SHA-256 of its PEM text with white space trimmed at both ends; empty
// when the key cannot be written as a host key (not 32 bytes).
std::string V0HostKeyEntry(std::span<const uint8_t> host_pub);

// Whether the org's raw blocklist names the host key (form "pubkey_fp").
// A key with no entry is not listed.
Result<bool> v0RawHostRefused(const Context& ctx, store::Tx& tx, std::string_view org,
                              std::span<const uint8_t> host_pub);

}  // namespace korvel::signer
