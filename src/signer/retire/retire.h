// Org retirement at the signer: a deletion is requested or cancelled only
// with a proof control can't make (an Owner's passkey approval, or an
// operator request read from the operator's key vault), each proof serves
// once and each deletion id is requested once, and 14 days after the
// request, on the signer's clock, the org's CA and anchor keys are
// destroyed. None of the three operations signs anything. Thread-safe.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/timefmt.h"
#include "signer/retire/retire_records.h"
#include "signer/rpc/ops.h"
#include "signer/service.h"

namespace korvel::signer {

// Requests the org's deletion; the same deletion id again answers the
// recorded state and writes nothing. Refusals wrap kErrOrgRetireRefused,
// except the Owner approval check's own.
Result<OrgRetireResp> RequestOrgRetire(const Service& s, const Context& ctx,
                                       const OrgRetireReq& req);
// Cancels the org's requested deletion, from the side that started it; a
// cancelled deletion cancelled again answers the record.
Result<OrgRetireResp> CancelOrgRetire(const Service& s, const Context& ctx,
                                      const OrgRetireReq& req);
// Empties the sealed material of the org's CA and anchor keys once 14 days
// have passed since the request; a repeat answers the record again.
Result<OrgRetireResp> DestroyOrgKeys(const Service& s, const Context& ctx,
                                     const DestroyOrgKeysReq& req);

// Puts the three operations into the control table.
void AddRetireOps(Service& s, OpTable& control);

}  // namespace korvel::signer
