// RotateOwner: an Owner replaces their own passkey credential. The old
// credential approves the change with an ordinary Owner approval and the
// new one asserts over the same challenge, so both authenticators are seen
// in the person's hands before the rows are swapped. The swap and its audit
// row commit together under the "owner-bind:" lock. Thread-safe.
#pragma once

#include "signer/service.h"
#include "signer/trust/owner_change_records.h"

namespace korvel::signer {

Result<RotateOwnerResp> RotateOwner(const Service& s, const Context& ctx,
                                    const RotateOwnerReq& req);

}  // namespace korvel::signer
