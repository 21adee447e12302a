// The certificate issuance operations of the control table.
#pragma once

#include "signer/rpc/ops.h"
#include "signer/service.h"

namespace korvel::signer {

// Puts IssueCert, CreateCA and CreateAnchor into the control table,
// replacing any entry of the same name. The handlers keep a reference to s.
void AddIssueOps(Service& s, OpTable& control);

}  // namespace korvel::signer
