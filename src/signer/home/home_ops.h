// The table entries of the home answers.
#pragma once

#include "signer/rpc/ops.h"
#include "signer/service.h"

namespace korvel::signer {

// Puts SignHomeApproval, SignHomeVisit, SignHomeStatement and
// SignHomeVisitVoucher into control, replacing entries of the same names.
// s must outlive the table.
void AddHomeOps(Service& s, OpTable& control);

}  // namespace korvel::signer
