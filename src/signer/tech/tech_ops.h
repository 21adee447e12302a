// The table entries of the probe and bridge tech certificate operations.
#pragma once

#include "signer/rpc/ops.h"
#include "signer/service.h"

namespace korvel::signer {

// Puts IssueProbeCert and IssueBridgeTechCert into the control table,
// replacing entries of the same names. The entries keep a reference to s.
void AddTechOps(Service& s, OpTable& control);

}  // namespace korvel::signer
