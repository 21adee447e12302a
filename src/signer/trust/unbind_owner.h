// UnbindOwner: an Owner removed by another Owner's approval, never the last
// one: the approver can't be the person removed and must still hold a
// credential under the "owner-bind:" lock, so two Owners removing each
// other at once can't both succeed. Writes the Owner credential table and
// the signer audit; signs nothing. Thread-safe.
#pragma once

#include "signer/service.h"
#include "signer/trust/owner_change_records.h"

namespace korvel::signer {

Result<UnbindOwnerResp> UnbindOwner(const Service& s, const Context& ctx,
                                    const UnbindOwnerReq& req);

}  // namespace korvel::signer
