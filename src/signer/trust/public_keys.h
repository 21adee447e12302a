// PublicKeys: the public halves of the instance's keys and, when asked, of
// one org's anchor, for control to publish. Thread-safe.
#pragma once

#include "signer/service.h"
#include "signer/trust/public_keys_records.h"

namespace korvel::signer {

// The controller key (its absence is the error); the allocator and DNS
// keys when configured and the org's anchor when named, each left out when
// it can't be read.
Result<PublicKeysResp> PublicKeys(const Service& s, const Context& ctx, const PublicKeysReq& req);

}  // namespace korvel::signer
