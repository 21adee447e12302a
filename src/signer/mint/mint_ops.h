// The table entry of the tech certificate mint.
#pragma once

#include "signer/rpc/ops.h"
#include "signer/service.h"

namespace korvel::signer {

// Puts IssueTechCert into the control table, replacing an entry of the same
// name. The entry keeps a reference to s.
void AddMintOps(Service& s, OpTable& control);

}  // namespace korvel::signer
