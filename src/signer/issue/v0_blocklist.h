// The predecessor system's raw blocklist of host keys, as the signer reads
// it inside an org transaction.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "store/store.h"

namespace korvel::signer {

// Whether the org's raw blocklist names the host key (form "pubkey_fp",
// the entry policy::egress::V0PubkeyFP).
// A key with no entry is not listed.
Result<bool> v0RawHostRefused(const Context& ctx, store::Tx& tx, const OrgID& org,
                              std::span<const uint8_t> host_pub);

}  // namespace korvel::signer
